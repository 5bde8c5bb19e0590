/*
 * Turns the program's exceptions into text. what() and describeError() both end in the virtual
 * description(), while the diagnostic() overrides here wrap a message, status, kind or detail in a
 * fixed label.
 */
#include "Errors.h"

const char* KrError::what() const noexcept
{
    // Kept in a mutable member because the returned pointer must outlive this call; the next
    // what() on the same object replaces the text.
    m_what = description().toStdString();
    return m_what.c_str();
}

QString AppError::diagnostic() const
{
    QString escaped;
    escaped.reserve(m_message.size() + 2);
    for (QChar c : m_message) {
        // The text a"b comes out as a\"b, so an inner quote cannot be read as the closing one.
        if (c == u'\\' || c == u'"')
            escaped += u'\\';
        escaped += c;
    }
    return QStringLiteral("message(\"") + escaped + QStringLiteral("\")");
}

QString KeyDerivationError::diagnostic() const
{
    return QStringLiteral("KeyDerivationError(status: %1)").arg(m_status);
}

QString CipherError::description() const
{
    switch (m_kind) {
    case Kind::AuthenticationFailure:
        return QStringLiteral("解密失败：主密码错误或数据已损坏");
    case Kind::InvalidNonce:
        return QStringLiteral("解密失败：随机数（IV）长度无效");
    case Kind::Failure:
        break;
    }
    return QStringLiteral("加密组件出错");
}

QString CipherError::diagnostic() const
{
    switch (m_kind) {
    case Kind::AuthenticationFailure:
        return QStringLiteral("CipherError.authenticationFailure");
    case Kind::InvalidNonce:
        return QStringLiteral("CipherError.invalidNonce");
    case Kind::Failure:
        break;
    }
    return QStringLiteral("CipherError.failure");
}

QString DecodingError::diagnostic() const
{
    return QStringLiteral("DecodingError(") + m_detail + u')';
}

QString describeError(const std::exception& e)
{
    if (auto* kr = dynamic_cast<const KrError*>(&e))
        return kr->description();
    // what() of a foreign exception is read as UTF-8.
    return QString::fromUtf8(e.what());
}
