// The monitor's own reader of config/server.ini: sections of keys, with its own trimming and comment rules.
#pragma once

#include <map>
#include <string>
#include <vector>

class Tsys_ini {
  public:
    explicit Tsys_ini(std::string path);

    void Parse();
    bool HasKey(const std::string& section, const std::string& key) const;
    // The keys and values of a section, nullptr when the file has no such section.
    const std::map<std::string, std::string>* Section(const std::string& section) const;
    // When the key exists, dest becomes its value cut to size - 1 bytes; otherwise dest is left alone.
    void GetString(const std::string& section, const std::string& key, std::string& dest,
                   std::size_t size) const;
    int GetInt(const std::string& section, const std::string& key, int def) const;
    static int ToInt(const std::string& text);

    const std::vector<std::string>& lines() const { return lines_; }
    // Why the file was read as empty (errno of the access test), 0 when it was read.
    int access_error() const { return access_error_; }

  private:
    const std::string* find(const std::string& section, const std::string& key) const;
    void parseLine(const std::string& line);

    std::string path_;
    std::map<std::string, std::map<std::string, std::string>> sections_;
    std::vector<std::string> lines_;
    std::string current_section_;
    int access_error_ = 0;
};
