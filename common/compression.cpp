#include "common/compression.h"

#include <algorithm>
#include <exception>

#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/zinflate.h>
#include <zlib.h>

#include "common/logging.h"

namespace og {

namespace {

constexpr size_t ZLIB_MAX_DECOMPRESS_BUFFER = 1'000'000;  // no attempt once the buffer has reached it
constexpr size_t ZLIB_MAX_COMPRESS_BUFFER = 100'000;

// Raised by CappedSink; not a Crypto++ exception, so it passes the filters untouched.
struct OutputTooLarge : std::exception {
    const char* what() const noexcept override { return "decompressed data exceeds the size limit"; }
};

// Collects filter output and stops the filter as soon as it would pass the cap,
// so a small bomb never makes the process allocate its expanded size.
class CappedSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    CappedSink(Bytes& out, size_t limit) : out_(out), limit_(limit) {}
    size_t Put2(const CryptoPP::byte* in, size_t length, int, bool) override {
        if (length > limit_ - out_.size()) throw OutputTooLarge();
        out_.insert(out_.end(), in, in + length);
        return 0;
    }

private:
    Bytes& out_;
    size_t limit_;
};

std::string too_large_text(size_t limit) { return fmt::format("decompressed data exceeds {} bytes", limit); }

// Runs the whole input through a Crypto++ decompression filter into a capped sink.
template <typename Filter>
Bytes run_filter(const Bytes& data, size_t limit) {
    Bytes out;
    Filter filter(new CappedSink(out, limit));
    filter.Put(data.data(), data.size());
    filter.MessageEnd();
    return out;
}

Ret<Bytes> gunzip(const Bytes& data, size_t limit) {
    try {
        return run_filter<CryptoPP::Gunzip>(data, limit);
    } catch (const CryptoPP::Inflator::BadBlockErr& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error gunzipping (BadBlockErr): {}", e.what()));
    } catch (const CryptoPP::Exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error gunzipping: {}", e.what()));
    } catch (const OutputTooLarge&) {
        return Error(Error::Code::INSUFFICIENT_RESOURCE, fmt::format("Error gunzipping: {}", too_large_text(limit)));
    }
}

// The zlib format through zlib's one-call function, with a growing buffer.
Ret<Bytes> zlib_uncompress(const Bytes& data, size_t limit) {
    Bytes buffer(3 * data.size() + 5, 0);
    int rc = Z_BUF_ERROR;
    while (buffer.size() < ZLIB_MAX_DECOMPRESS_BUFFER) {
        buffer.assign(buffer.size() * 2, 0);
        uLongf out_len = static_cast<uint32_t>(buffer.size());
        rc = ::uncompress(buffer.data(), &out_len, data.data(), static_cast<uint32_t>(data.size()));
        if (rc == Z_OK) {
            if (out_len > limit) return Error(Error::Code::INSUFFICIENT_RESOURCE, too_large_text(limit));
            buffer.resize(out_len);
            return buffer;
        }
        if (rc != Z_BUF_ERROR) break;
        // A buffer of the limit's size that still was too small: the output is larger.
        if (buffer.size() >= limit) return Error(Error::Code::INSUFFICIENT_RESOURCE, too_large_text(limit));
    }
    OG_LOG(log::COMMON, L_ERROR, "Error uncompressing data: {}", rc);
    return Error(Error::Code::INVALID_DATA, fmt::format("Error inflating: {}", rc));
}

// Whether the Inflator refuses the data at its first block header: the reserved block type,
// or a stored block whose length and its complement disagree. zlib data reads so in all but
// one case in 65536 (its first byte is a stored block's header), and knowing the answer spares
// the Inflator's buffers and the exception it would throw on every such load.
bool first_block_refused(const Bytes& data) {
    if (data.empty()) return false;
    const unsigned type = (data[0] >> 1) & 3;
    if (type == 3) return true;
    if (type != 0 || data.size() < 5) return false;
    const unsigned len = data[1] | (data[2] << 8), nlen = data[3] | (data[4] << 8);
    return nlen != (~len & 0xFFFFu);
}

} // namespace

Ret<Bytes> decompress_within(const Bytes& data, size_t limit) {
    limit = std::min(limit, MAX_DECOMPRESSED_SIZE);
    if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) return gunzip(data, limit);
    if (first_block_refused(data)) {
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", CryptoPP::Inflator::BadBlockErr().what());
        return zlib_uncompress(data, limit);
    }
    try {
        return run_filter<CryptoPP::Inflator>(data, limit);
    } catch (const CryptoPP::Exception& e) {
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", e.what());
    } catch (const OutputTooLarge&) {
        // Valid raw DEFLATE that expands past the cap: zlib data never gets this far.
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", too_large_text(limit));
        return Error(Error::Code::INSUFFICIENT_RESOURCE, fmt::format("Error inflating: {}", too_large_text(limit)));
    }
    return zlib_uncompress(data, limit);
}

Ret<Bytes> decompress(const Bytes& data) {
    auto out = decompress_within(data, MAX_DECOMPRESSED_SIZE);
    if (!out && out.error().code == Error::Code::INSUFFICIENT_RESOURCE)
        return Error(Error::Code::INVALID_DATA, out.error().message);
    return out;
}

Bytes gzip_compress(const Bytes& data) {
    Bytes out;
    CryptoPP::Gzip gzip(new CryptoPP::VectorSink(out), 6, 15, true);
    gzip.Put(data.data(), data.size());
    gzip.MessageEnd();
    return out;
}

Bytes zlib_compress(const Bytes& data) {
    Bytes buffer(data.size() + 15, 0);
    int rc = Z_BUF_ERROR;
    while (buffer.size() < ZLIB_MAX_COMPRESS_BUFFER) {
        buffer.assign(buffer.size() * 2, 0);
        uLongf out_len = static_cast<uint32_t>(buffer.size());
        rc = ::compress(buffer.data(), &out_len, data.data(), static_cast<uint32_t>(data.size()));
        if (rc == Z_OK) {
            buffer.resize(out_len);
            return buffer;
        }
        if (rc != Z_BUF_ERROR) break;
    }
    OG_LOG(log::COMMON, L_ERROR, "Error compressing data: {}", rc);
    throw CryptoPP::Inflator::BadBlockErr();
}

} // namespace og
