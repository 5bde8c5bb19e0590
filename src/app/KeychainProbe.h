#pragma once

namespace VaultSelfTest {
// --selftest-keychain: store, read back and delete a probe item.
void keychainProbe();
}
