// The error a database statement reports: the driver's message, its error number and SQL state.
#pragma once

#include <exception>
#include <string>
#include <utility>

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
    // Holds its own copy of the text, so that copies handed between threads share nothing.
    class Message : public std::exception {
      public:
        explicit Message(const std::string& text) : text_(text) {}
        const char* what() const noexcept override { return text_.c_str(); }

      private:
        std::string text_;
    };

    Message base_;
    unsigned errorCode_;
    std::string sqlState_;
};

}  // namespace web::orm
