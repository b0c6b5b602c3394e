/*
 * Keeps one Installation in a static pointer shared by every test in the process.
 * startInstallation replaces it, keepInstallation reuses it, and SetUp checks it before each test.
 * The request helpers send to its ztlogin and turn a missing answer into a failed expectation plus
 * an empty HttpAnswer.
 */
#include "route_suite.h"

namespace zt::test {

std::unique_ptr<Installation> RouteSuite::install_;

void RouteSuite::startInstallation(const Installation::Options& options) {
    // Resetting first destroys the old installation before the new one is built, so both never run
    // at once.
    install_.reset();
    install_ = std::make_unique<Installation>(options);
}

void RouteSuite::keepInstallation(const Installation::Options& options) {
    if (!install_) install_ = std::make_unique<Installation>(options);
}

void RouteSuite::SetUp() {
    // ASSERT_TRUE returns from SetUp on failure, so requireReady is never called through a null
    // pointer.
    ASSERT_TRUE(install_) << "the suite started no installation";
    install_->requireReady();
}

HttpAnswer RouteSuite::request(const std::string& method, const std::string& target, const std::string& body,
                               const std::string& contentType) {
    auto answer = httpRequest(in().httpPort(), method, target, body, contentType);
    EXPECT_TRUE(answer.has_value()) << "ztlogin did not answer " << method << " " << target << "\n"
                                    << in().logs();
    // Without an answer, a value-initialized HttpAnswer comes back, so callers need no check of
    // their own.
    return answer.value_or(HttpAnswer{});
}

HttpAnswer RouteSuite::postRaw(const std::string& path, const std::string& body,
                               const std::string& contentType) {
    return request("POST", path, body, contentType);
}

HttpAnswer RouteSuite::post(const std::string& path, const Json::Value& body) {
    return postRaw(path, compactJson(body));
}

HttpAnswer RouteSuite::get(const std::string& target) {
    return request("GET", target);
}

}  // namespace zt::test
