#pragma once

#include <QCoro/QCoroTask>

namespace VaultSelfTest {
// --selftest: offline seal/open round trip, wrong pass phrase, envelope constants.
void run();
// --selftest-storage: write, read back and open an envelope at the Gitee
// account named by KR_TEST_API and KR_TEST_TOKEN.
QCoro::Task<> storage();
// --selftest-keychain: store, read back and delete a probe item.
void keychainProbe();
}
