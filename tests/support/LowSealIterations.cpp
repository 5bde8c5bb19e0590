// Linked into the test programs that do not test the key derivation (tests/CMakeLists.txt):
// what they seal takes 1000 iterations instead of 600000, so their time goes to what they
// test. Their envelopes say so and open like any other; the programs never link this file.
#include "VaultCrypto.h"

namespace {
[[maybe_unused]] const bool kLowered = (VaultCrypto::lowerSealIterationsForTests(1000), true);
} // namespace
