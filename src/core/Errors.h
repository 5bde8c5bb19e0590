#pragma once

#include <QString>
#include <exception>
#include <string>

// Every failure the program raises derives from KrError; description() is what
// the user sees, diagnostic() what the command-line FAIL lines print.
class KrError : public std::exception {
public:
    virtual QString description() const = 0;
    virtual QString diagnostic() const { return description(); }
    const char* what() const noexcept override;

private:
    mutable std::string m_what;
};

// The program's own checks: a fixed Chinese message.
class AppError : public KrError {
public:
    explicit AppError(QString message) : m_message(std::move(message)) {}
    const QString& message() const { return m_message; }
    QString description() const override { return m_message; }
    // message("...") with backslashes and double quotes escaped.
    QString diagnostic() const override;

private:
    QString m_message;
};

// A conditional write found the remote envelope changed since the version the
// writer last saw. Never retried blindly: the caller reads, merges and writes again.
class ConflictError : public AppError {
public:
    ConflictError() : AppError(QStringLiteral("远端密文已被其他设备修改")) {}
};

// PBKDF2 failed; carries the routine's status.
class KeyDerivationError : public KrError {
public:
    explicit KeyDerivationError(int status) : m_status(status) {}
    int status() const { return m_status; }
    QString description() const override { return QStringLiteral("密钥派生失败"); }
    QString diagnostic() const override;

private:
    int m_status;
};

// AES-GCM refused its input or failed authentication.
class CipherError : public KrError {
public:
    enum class Kind { AuthenticationFailure, InvalidNonce, Failure };
    explicit CipherError(Kind kind) : m_kind(kind) {}
    Kind kind() const { return m_kind; }
    QString description() const override;
    QString diagnostic() const override;

private:
    Kind m_kind;
};

// JSON that does not have the expected shape; the text says which member and where.
class DecodingError : public KrError {
public:
    explicit DecodingError(QString detail) : m_detail(std::move(detail)) {}
    QString description() const override { return m_detail; }
    QString diagnostic() const override;

private:
    QString m_detail;
};

// The system's random source or an encoder failed.
class EncodingError : public KrError {
public:
    explicit EncodingError(QString detail) : m_detail(std::move(detail)) {}
    QString description() const override { return m_detail; }

private:
    QString m_detail;
};

// A file could not be written, read or given its permissions.
class FileError : public KrError {
public:
    explicit FileError(QString detail) : m_detail(std::move(detail)) {}
    QString description() const override { return m_detail; }

private:
    QString m_detail;
};

// No connection, time-out, TLS or name failure: the transport's own description.
class TransportError : public KrError {
public:
    TransportError(int code, QString detail) : m_code(code), m_detail(std::move(detail)) {}
    int code() const { return m_code; }
    QString description() const override { return m_detail; }

private:
    int m_code;
    QString m_detail;
};

// The secret store refused a call; carries its status. reason is the
// backend's own explanation, shown only in diagnostics.
class KeychainError : public KrError {
public:
    KeychainError(int status, QString detail, QString reason = {})
        : m_status(status), m_detail(std::move(detail)), m_reason(std::move(reason)) {}
    int status() const { return m_status; }
    const QString& reason() const { return m_reason; }
    QString description() const override { return m_detail; }
    // KeychainError(status: N, <description>[, <reason>])
    QString diagnostic() const override
    {
        QString text = QStringLiteral("KeychainError(status: %1, ").arg(m_status) + m_detail;
        if (!m_reason.isEmpty())
            text += QStringLiteral(", ") + m_reason.simplified();
        return text + u')';
    }

private:
    int m_status;
    QString m_detail;
    QString m_reason;
};

// Description of any exception, for status lines and error messages.
QString describeError(const std::exception& e);
