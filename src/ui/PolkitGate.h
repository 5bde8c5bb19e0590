#pragma once

#include "VaultViewModel.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QMap>
#include <QString>
#include <QVariantMap>

// polkit's Subject: a kind ("unix-process") and its details (pid, start-time).
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};
// polkit's AuthorizationResult: is_authorized, is_challenge, details.
struct PolkitResult {
    bool authorized = false;
    bool challenge = false;
    QMap<QString, QString> details;
};
Q_DECLARE_METATYPE(PolkitSubject)
Q_DECLARE_METATYPE(PolkitResult)
QDBusArgument& operator<<(QDBusArgument& a, const PolkitSubject& s);
const QDBusArgument& operator>>(const QDBusArgument& a, PolkitSubject& s);
QDBusArgument& operator<<(QDBusArgument& a, const PolkitResult& r);
const QDBusArgument& operator>>(const QDBusArgument& a, PolkitResult& r);
void registerPolkitTypes();

// The system's own authentication in front of the remembered master password: polkit's
// CheckAuthorization on our action, with user interaction allowed (the desktop's authentication agent asks
// for the user's login password). Available when the authority answers on the bus and
// knows our action.
class PolkitGate : public BiometricGate {
public:
    static inline const QString kAction = QStringLiteral("com.kestrune.unlock");

    explicit PolkitGate(QDBusConnection bus);
    bool canEvaluate() override;
    QString unavailableReason() override;
    QCoro::Task<bool> evaluate(QString reason) override;

private:
    QDBusMessage checkCall(uint flags) const;

    QDBusConnection m_bus;
    QString m_unavailable;
};
