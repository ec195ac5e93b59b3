#include "common/compression.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/zinflate.h>
#include <zlib.h>

#include "common/logging.h"

namespace og {

namespace {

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

// Runs the whole input through a Crypto++ decompression filter into a capped sink; `out`
// keeps what the filter produced even when it throws.
template <typename Filter>
void run_filter(const Bytes& data, size_t limit, Bytes& out) {
    Filter filter(new CappedSink(out, limit));
    filter.Put(data.data(), data.size());
    filter.MessageEnd();
}

Ret<Bytes> gunzip(const Bytes& data, size_t limit, size_t& produced) {
    Bytes out;
    try {
        run_filter<CryptoPP::Gunzip>(data, limit, out);
        produced += out.size();
        return out;
    } catch (const CryptoPP::Inflator::BadBlockErr& e) {
        produced += out.size();
        return Error(Error::Code::INVALID_DATA, fmt::format("Error gunzipping (BadBlockErr): {}", e.what()));
    } catch (const CryptoPP::Exception& e) {
        produced += out.size();
        return Error(Error::Code::INVALID_DATA, fmt::format("Error gunzipping: {}", e.what()));
    } catch (const OutputTooLarge&) {
        produced += out.size();
        return Error(Error::Code::INSUFFICIENT_RESOURCE, fmt::format("Error gunzipping: {}", too_large_text(limit)));
    }
}

// The zlib format in one pass of zlib's inflate into a buffer that grows as the output does,
// up to one byte past the limit: reaching that byte is the proof that the output is too large.
Ret<Bytes> zlib_uncompress(const Bytes& data, size_t limit, size_t& produced) {
    if (data.size() > UINT32_MAX) return Error(Error::Code::INVALID_DATA, "Error inflating: input too large");
    z_stream zs{};
    if (::inflateInit(&zs) != Z_OK) return Error(Error::Code::INTERNAL_ERROR, "Error inflating: no inflate state");
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    const size_t cap = limit + 1;
    Bytes out(std::min(cap, 6 * data.size() + 10));
    int rc = Z_OK;
    for (;;) {
        if (zs.total_out == out.size()) {
            if (out.size() >= cap) break;
            out.resize(std::min(cap, 2 * out.size()));
        }
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - zs.total_out, UINT32_MAX));
        rc = ::inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR with room left: the input ended before the stream did.
        if (rc == Z_STREAM_END || (rc != Z_OK && (rc != Z_BUF_ERROR || zs.avail_out != 0))) break;
    }
    const size_t total = zs.total_out;
    ::inflateEnd(&zs);
    produced += total;
    if (total > limit) return Error(Error::Code::INSUFFICIENT_RESOURCE, too_large_text(limit));
    if (rc != Z_STREAM_END) {
        OG_LOG(log::COMMON, L_ERROR, "Error uncompressing data: {}", rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc);
        return Error(Error::Code::INVALID_DATA, fmt::format("Error inflating: {}", rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc));
    }
    out.resize(total);
    return out;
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

Ret<Bytes> decompress_counted(const Bytes& data, size_t limit, size_t& produced) {
    if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) return gunzip(data, limit, produced);
    if (first_block_refused(data)) {
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", CryptoPP::Inflator::BadBlockErr().what());
        return zlib_uncompress(data, limit, produced);
    }
    Bytes out;
    try {
        run_filter<CryptoPP::Inflator>(data, limit, out);
        produced += out.size();
        return out;
    } catch (const CryptoPP::Exception& e) {
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", e.what());
    } catch (const OutputTooLarge&) {
        // Valid raw DEFLATE that expands past the cap: zlib data never gets this far.
        produced += out.size();
        OG_LOG(log::COMMON, L_ERROR, "Error inflating data: {}", too_large_text(limit));
        return Error(Error::Code::INSUFFICIENT_RESOURCE, fmt::format("Error inflating: {}", too_large_text(limit)));
    }
    // What the refused raw reading produced counts against the limit of the zlib reading.
    produced += out.size();
    const size_t left = limit - std::min(limit, out.size());
    auto zlib = zlib_uncompress(data, left, produced);
    if (!zlib && zlib.error().code == Error::Code::INSUFFICIENT_RESOURCE)
        return Error(Error::Code::INSUFFICIENT_RESOURCE, too_large_text(limit));
    return zlib;
}

} // namespace

Ret<Bytes> decompress_within(const Bytes& data, size_t limit, size_t* produced) {
    size_t work = 0;
    auto out = decompress_counted(data, std::min(limit, MAX_DECOMPRESSED_SIZE), work);
    if (produced) *produced += work;
    return out;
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
