// KeychainStore against a real, unlocked GNOME keyring (run by with-keyring.sh).
#include "KeychainTesting.h"

#include <QTest>

using namespace kctest;

// Drives KeychainStore through the kctest helpers and checks the results both through get and
// through lookup and itemCount, which look at the keyring itself. The keyring is shared by all
// slots and outlives each one, so every slot that stores something uses its own service names and
// removes them at the end. A null exception_ptr from set or remove means success, which is why the
// calls are negated inside QVERIFY.
class KeychainStoreTest : public QObject {
    Q_OBJECT

private slots:
    // A missing item is not a failure: the error stays null and the optional text is empty.
    // Callers can so tell "nothing stored" from "could not read".
    void getOfNeverSetServiceIsNone()
    {
        const Read r = get(QStringLiteral("kr.test.never-set"));
        QVERIFY2(!r.error, describe(r.error));
        QVERIFY(!r.text.has_value());
    }

    void removeOfNeverSetServiceRaisesNothing()
    {
        const auto error = remove(QStringLiteral("kr.test.never-set"));
        QVERIFY2(!error, describe(error));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << QStringLiteral("correct horse battery staple");
        QTest::newRow("chinese and emoji") << QStringLiteral("芸笥主密码 🔐 ключ");
        QTest::newRow("quotes and backslashes") << QStringLiteral("a\"b\\c'd");
        QTest::newRow("spaces and line feed") << QStringLiteral(" lead\ntrail ");
        // Each of these characters takes three bytes in UTF-8, so the stored secret is 12288 bytes
        // long.
        QTest::newRow("long") << QString(4096, u'密');
        // An empty password is still a stored one. get must return an optional that holds an empty
        // string, not the empty optional it gives for a service never set.
        QTest::newRow("empty") << QString();
    }

    void roundTrip()
    {
        QFETCH(QString, text);
        // All rows share this service, so the removal at the end gives the next row a clean start.
        const QString service = QStringLiteral("kr.test.roundtrip");
        QVERIFY2(!set(text, service), "set failed");
        const Read r = get(service);
        QVERIFY2(!r.error, describe(r.error));
        QVERIFY(r.text.has_value());
        QCOMPARE(*r.text, text);
        // Stored as UTF-8 under account "default", as other clients read it.
        QCOMPARE(lookup(service), text);
        QCOMPARE(itemCount(service), 1);
        QVERIFY(!remove(service));
    }

    void secondSetReplacesFirst()
    {
        const QString service = QStringLiteral("kr.test.twice");
        QVERIFY(!set(QStringLiteral("first"), service));
        QVERIFY(!set(QStringLiteral("second"), service));
        const Read r = get(service);
        QVERIFY2(!r.error, describe(r.error));
        QCOMPARE(r.text, std::optional<QString>(QStringLiteral("second")));
        // Reading back "second" would not reveal a stale duplicate next to it, so the items are
        // counted too.
        QCOMPARE(itemCount(service), 1);
        QVERIFY(!remove(service));
    }

    void setRemovesItemsLeftByOtherClients()
    {
        const QString service = QStringLiteral("kr.test.leftover");
        storeForeign(service, "left over");
        // Shows that the foreign item is counted under this service. Without this, the count of 1
        // after set would not prove that the old item was replaced.
        QCOMPARE(itemCount(service), 1);
        QVERIFY(!set(QStringLiteral("fresh"), service));
        QCOMPARE(itemCount(service), 1);
        QCOMPARE(lookup(service), QStringLiteral("fresh"));
        QVERIFY(!remove(service));
    }

    // The keyring locks (a screen lock, the user) before one of the calls set() makes:
    // the password stored before stays, or the new one is stored; never neither.
    void failedSetKeepsAPassword_data()
    {
        // The number is the call index that the hook receives, counted from 0.
        QTest::addColumn<int>("lockBeforeCall");
        QTest::newRow("before the store") << 0;
        QTest::newRow("before the second call") << 1;
        QTest::newRow("before the third call") << 2;
        QTest::newRow("before the fourth call") << 3;
    }

    void failedSetKeepsAPassword()
    {
        QFETCH(int, lockBeforeCall);
        const QString service = QStringLiteral("kr.test.keep");
        QVERIFY(!set(QStringLiteral("old"), service));
        QString lockError;
        bool locked = false;
        // The lambda captures locals by reference, so the hook must be cleared before this
        // function returns. Clearing it straight after set also keeps the later get and remove
        // from locking the collection again.
        KeychainStore::setCallHook([&](int call) {
            if (call == lockBeforeCall) {
                lockError = lockDefaultCollection();
                locked = true;
            }
        });
        const std::exception_ptr failed = set(QStringLiteral("new"), service);
        KeychainStore::setCallHook({});
        // Checked here and not in the lambda, where a failing QVERIFY would leave only the lambda
        // and let the test go on.
        QVERIFY2(lockError.isEmpty(), qPrintable(lockError));
        // If set makes fewer calls than the row's number, the hook never locks and there is
        // nothing to unlock. Otherwise the collection must be open again before get can read the
        // item.
        if (locked) {
            const QString unlockError = unlockDefaultCollection();
            QVERIFY2(unlockError.isEmpty(), qPrintable(unlockError));
        }
        const Read r = get(service);
        QVERIFY2(!r.error, describe(r.error));
        // The expected text follows from what set reported: an exception means "old" must still be
        // there, a null pointer means "new" is. The count of 1 below holds either way, so a set
        // that breaks off may not leave both items behind.
        QCOMPARE(r.text, std::optional<QString>(failed ? QStringLiteral("old") : QStringLiteral("new")));
        QCOMPARE(itemCount(service), 1);
        QVERIFY(!remove(service));
    }

    void setThenRemoveThenGetIsNone()
    {
        const QString service = QStringLiteral("kr.test.removed");
        QVERIFY(!set(QStringLiteral("gone soon"), service));
        QCOMPARE(itemCount(service), 1);
        const auto error = remove(service);
        QVERIFY2(!error, describe(error));
        QCOMPARE(itemCount(service), 0);
        const Read r = get(service);
        QVERIFY2(!r.error, describe(r.error));
        QVERIFY(!r.text.has_value());
        // A second removal finds nothing and still raises nothing.
        QVERIFY(!remove(service));
    }

    void servicesAreIndependent()
    {
        QVERIFY(!set(QStringLiteral("master secret"), kMasterService));
        QVERIFY(!set(QStringLiteral("probe"), kProbeService));
        QCOMPARE(get(kMasterService).text, std::optional<QString>(QStringLiteral("master secret")));
        QCOMPARE(get(kProbeService).text, std::optional<QString>(QStringLiteral("probe")));

        // Replacing one service's item must not touch the other's, so the probe is read again
        // after the write.
        QVERIFY(!set(QStringLiteral("new master"), kMasterService));
        QCOMPARE(get(kProbeService).text, std::optional<QString>(QStringLiteral("probe")));

        QVERIFY(!remove(kProbeService));
        QVERIFY(!get(kProbeService).text.has_value());
        QCOMPARE(get(kMasterService).text, std::optional<QString>(QStringLiteral("new master")));
        QVERIFY(!remove(kMasterService));
        QCOMPARE(itemCount(kMasterService), 0);
    }

    void serviceNamesMatchWhole()
    {
        // A service whose name extends another's is a different item.
        QVERIFY(!set(QStringLiteral("short"), QStringLiteral("kr.test.name")));
        // With only "kr.test.name" stored, both a longer and a shorter name must find nothing,
        // which rules out prefix matching in either direction.
        QVERIFY(!get(QStringLiteral("kr.test.name.longer")).text.has_value());
        QVERIFY(!get(QStringLiteral("kr.test.nam")).text.has_value());
        // Removing the longer name succeeds because nothing matches, and the next line checks that
        // the shorter one survived it.
        QVERIFY(!remove(QStringLiteral("kr.test.name.longer")));
        QCOMPARE(get(QStringLiteral("kr.test.name")).text, std::optional<QString>(QStringLiteral("short")));
        QVERIFY(!remove(QStringLiteral("kr.test.name")));
    }

    void nothingWrittenOutsideTheKeyring()
    {
        // Plain ASCII, so the bytes searched for in the files are the same bytes that UTF-8
        // storage would write.
        const QByteArray secret = "kr-plaintext-canary-7f3a";
        QVERIFY(!set(QString::fromLatin1(secret), QStringLiteral("kr.test.canary")));
        // Proves the secret really is in the keyring before the search. An empty search result
        // would mean little if nothing had been stored, so the removal also waits until after it.
        QCOMPARE(lookup(QStringLiteral("kr.test.canary")), QString::fromLatin1(secret));
        // The keyring file is encrypted, so the text shows up in no file of HOME.
        QCOMPARE(filesContaining(qEnvironmentVariable("HOME"), secret), QStringList());
        QVERIFY(!remove(QStringLiteral("kr.test.canary")));
    }
};

QTEST_GUILESS_MAIN(KeychainStoreTest)
#include "test_keychain_store.moc"
