/*
 * Summarises mechanism parameters for logs. A null or unavailable parameter gives an empty string.
 * OAEP and PSS show their fields when the buffer is long enough; other mechanisms show only the
 * byte count.
 */
#include "p11/p11_log.h"

namespace og::p11 {

std::string mechanism_param_text(const CK_MECHANISM& m) {
    if (!m.pParameter || m.ulParameterLen == CK_UNAVAILABLE_INFORMATION) return {};
    // OAEP reads only its first two CK_ULONG fields, so that length is enough. PSS also reads sLen
    // and needs the whole struct.
    if (m.mechanism == CKM_RSA_PKCS_OAEP && m.ulParameterLen >= 2 * sizeof(CK_ULONG)) {
        const auto* p = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(m.pParameter);
        return fmt::format("Params(.hashAlg={}, .mgf={})", p->hashAlg, p->mgf);
    }
    if (m.mechanism == CKM_RSA_PKCS_PSS && m.ulParameterLen >= sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        const auto* p = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(m.pParameter);
        return fmt::format("Params(.hashAlg={}, .mgf={}, .slen={})", p->hashAlg, p->mgf, p->sLen);
    }
    return fmt::format("Params({} bytes)", m.ulParameterLen);
}

} // namespace og::p11
