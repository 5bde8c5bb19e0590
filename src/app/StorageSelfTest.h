#pragma once

#include <QCoro/QCoroTask>

namespace VaultSelfTest {
// --selftest-storage: write, read back and open an envelope at the Gitee
// account named by KR_TEST_API and KR_TEST_TOKEN.
QCoro::Task<> storage();
}
