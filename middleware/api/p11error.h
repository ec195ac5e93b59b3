#pragma once
// P11Error lives with the PKCS#11 object layer, next to its CK_RV maps.
#include "p11/p11error.h"
