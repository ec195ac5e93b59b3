// These tests plug simulator cards into the in-process PC/SC backend; should anything
// reach pcsc-lite instead, it finds no service (a socket that does not exist) rather
// than the machine's pcscd that the card tests share.
#include <stdlib.h>

namespace {
const bool isolated = [] { return ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/og-p11-test.comm", 1) == 0; }();
}
