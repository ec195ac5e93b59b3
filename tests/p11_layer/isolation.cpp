// These tests keep the module away from the machine's pcscd (a PC/SC socket that does not
// exist): without readers they need no harness and never disturb the card tests that
// share pcscd. The reader-bound tests live in tests/p11_pcscd.
#include <stdlib.h>

namespace {
const bool isolated = [] { return ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/og-p11-test.comm", 1) == 0; }();
}
