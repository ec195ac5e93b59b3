#include "common/compression.h"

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
    explicit CappedSink(Bytes& out) : out_(out) {}
    size_t Put2(const CryptoPP::byte* in, size_t length, int, bool) override {
        if (length > MAX_DECOMPRESSED_SIZE - out_.size()) throw OutputTooLarge();
        out_.insert(out_.end(), in, in + length);
        return 0;
    }

private:
    Bytes& out_;
};

std::string too_large_text() { return fmt::format("decompressed data exceeds {} bytes", MAX_DECOMPRESSED_SIZE); }

// Runs the whole input through a Crypto++ decompression filter into a capped sink.
template <typename Filter>
Bytes run_filter(const Bytes& data) {
    Bytes out;
    Filter filter(new CappedSink(out));
    filter.Put(data.data(), data.size());
    filter.MessageEnd();
    return out;
}

Ret<Bytes> gunzip(const Bytes& data) {
    try {
        return run_filter<CryptoPP::Gunzip>(data);
    } catch (const CryptoPP::Inflator::BadBlockErr& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error gunzipping (BadBlockErr): {}", e.what()));
    } catch (const CryptoPP::Exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error gunzipping: {}", e.what()));
    } catch (const OutputTooLarge&) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error gunzipping: {}", too_large_text()));
    }
}

// The zlib format through zlib's one-call function, with a growing buffer.
Ret<Bytes> zlib_uncompress(const Bytes& data) {
    Bytes buffer(3 * data.size() + 5, 0);
    int rc = Z_BUF_ERROR;
    while (buffer.size() < ZLIB_MAX_DECOMPRESS_BUFFER) {
        buffer.assign(buffer.size() * 2, 0);
        uLongf out_len = static_cast<uint32_t>(buffer.size());
        rc = ::uncompress(buffer.data(), &out_len, data.data(), static_cast<uint32_t>(data.size()));
        if (rc == Z_OK) {
            buffer.resize(out_len);
            return buffer;
        }
        if (rc != Z_BUF_ERROR) break;
    }
    OG_LOG(log::COMMON, L_ERROR, "Error uncompressing data: {}", rc);
    return Error(Error::Code::INVALID_DATA, fmt::format("Error inflating: {}", rc));
}

} // namespace

Ret<Bytes> decompress(const Bytes& data) {
    if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) return gunzip(data);
    try {
        return run_filter<CryptoPP::Inflator>(data);
    } catch (const CryptoPP::Exception& e) {
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", e.what());
    } catch (const OutputTooLarge&) {
        // Valid raw DEFLATE that expands past the cap: zlib data never gets this far.
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", too_large_text());
        return Error(Error::Code::INVALID_DATA, fmt::format("Error inflating: {}", too_large_text()));
    }
    return zlib_uncompress(data);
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
