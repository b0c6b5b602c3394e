// The error a database statement reports: the driver's message, its error number and SQL state.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace web::orm {

class DbException : public std::exception {
  public:
    explicit DbException(const std::string& message, unsigned errorCode = 0, std::string sqlState = {},
                         bool mayHaveRun = false)
        : base_(message), errorCode_(errorCode), sqlState_(std::move(sqlState)), mayHaveRun_(mayHaveRun) {}

    // The same error, once the client has seen the statement's session on the server end.
    DbException asSettled() const {
        DbException e(*this);
        e.settled_ = true;
        return e;
    }

    // The standard exception whose what() is the driver's own message.
    const std::exception& base() const noexcept { return base_; }
    const char* what() const noexcept override { return base_.what(); }

    // The server's or the client library's error number (0 when the error is the layer's own).
    unsigned errorCode() const noexcept { return errorCode_; }
    const std::string& sqlState() const noexcept { return sqlState_; }
    // The statement reached the server and its answer was lost with the connection: it may have
    // run, and only a look at the data tells. False for every error after which it cannot have.
    bool mayHaveRun() const noexcept { return mayHaveRun_; }
    // With mayHaveRun: the server has since ended the statement, so what the data shows now is
    // its outcome. Without it a statement may still be running there (or the server was away).
    bool settled() const noexcept { return settled_; }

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
    bool mayHaveRun_;
    bool settled_ = false;
};

}  // namespace web::orm
