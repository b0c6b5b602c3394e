// The error a database statement reports: the driver's message, its error number and SQL state.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace web::orm {

class DbException : public std::exception {
  public:
    explicit DbException(const std::string& message, unsigned errorCode = 0, std::string sqlState = {})
        : base_(message), errorCode_(errorCode), sqlState_(std::move(sqlState)) {}

    // The standard exception whose what() is the driver's own message.
    const std::exception& base() const noexcept { return base_; }
    const char* what() const noexcept override { return base_.what(); }

    // The server's or the client library's error number (0 when the error is the layer's own).
    unsigned errorCode() const noexcept { return errorCode_; }
    const std::string& sqlState() const noexcept { return sqlState_; }

  private:
    std::runtime_error base_;
    unsigned errorCode_;
    std::string sqlState_;
};

}  // namespace web::orm
