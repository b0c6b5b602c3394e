#include "ztprocess/program_list.h"

#include <cctype>
#include <climits>
#include <map>
#include <optional>

#include "ztprocess/sys_log.h"

namespace {

constexpr const char* kSection = "ztprocess";

// The leading decimal number of the text as Tsys_ini::ToInt reads it (blanks and a sign first, the
// rest after the digits ignored), when it has digits and fits an int.
std::optional<int> leadingInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

// The n of a key "svr<n>" as "svr%d" writes it, 0 for any other key.
int listIndex(const std::string& key) {
    if (key.size() < 4 || key.compare(0, 3, "svr") != 0 || key[3] == '0') return 0;
    long long n = 0;
    for (std::size_t i = 3; i < key.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(key[i]))) return 0;
        n = n * 10 + (key[i] - '0');
        if (n > INT_MAX) return 0;
    }
    return static_cast<int>(n);
}

// A delay in milliseconds from the section: the default when the key is missing, the kept one when
// its value is refused.
std::chrono::milliseconds readDelay(const std::map<std::string, std::string>& section, const char* key,
                                    std::chrono::milliseconds fallback, std::chrono::milliseconds kept,
                                    const std::string& shown, std::vector<std::string>& problems) {
    const auto value = section.find(key);
    if (value == section.end()) return fallback;
    const std::optional<int> ms = leadingInt(value->second);
    if (ms && *ms > 0) return std::chrono::milliseconds(*ms);
    problems.push_back(format_text("%s: %s \"%s\" in [%s] is not a number of milliseconds from 1 to %d",
                                   shown.c_str(), key, value->second.c_str(), kSection, INT_MAX));
    return kept;
}

}  // namespace

Program_list read_program_list(const Tsys_ini& ini, const std::string& shown, const Restart_pacing& pacing) {
    Program_list list;
    list.pacing = pacing;
    const std::map<std::string, std::string>* section = ini.Section(kSection);
    if (section == nullptr) {
        list.list_problem = format_text("%s has no [%s] section", shown.c_str(), kSection);
        return list;
    }
    const Restart_pacing defaults;
    list.pacing.initial =
        readDelay(*section, "restart_delay_ms", defaults.initial, pacing.initial, shown, list.delay_problems);
    list.pacing.max =
        readDelay(*section, "restart_delay_max_ms", defaults.max, pacing.max, shown, list.delay_problems);
    const auto programs = section->find("linux");
    if (programs == section->end()) {
        list.list_problem = format_text("%s has no linux in [%s]", shown.c_str(), kSection);
        return list;
    }
    const std::optional<int> count = leadingInt(programs->second);
    if (!count || *count < 0) {
        list.list_problem = format_text("%s: linux \"%s\" in [%s] is not a number of programs from 0 to %d",
                                        shown.c_str(), programs->second.c_str(), kSection, INT_MAX);
        return list;
    }
    // The keys the file holds, not every svr1 to svrN: a large count must not cost a lookup each.
    std::map<int, std::string> listed;
    for (const auto& [key, name] : *section) {
        const int index = listIndex(key);
        if (index >= 1 && index <= *count && !name.empty()) listed.emplace(index, name.substr(0, 127));
    }
    for (const auto& entry : listed) list.names.push_back(entry.second);
    return list;
}
