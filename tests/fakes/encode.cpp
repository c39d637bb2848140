/*
 * Compresses a whole text in one call, as gzip or Brotli, into a buffer sized beforehand and then
 * cut to the bytes written; failures come back as error results.
 */
#include "fakes/detail/encode.h"

#include <brotli/encode.h>
#include <zlib.h>

namespace kq::fakes {

kq::Result<std::string> gzip_encode(std::string_view data) {
  z_stream z{};
  // 16 + 15 window bits: a gzip wrapper rather than a bare zlib stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return kq::make_error("gzip: deflateInit2 failed");
  // deflateBound gives the worst case for these settings, so one deflate call with Z_FINISH has
  // room to reach Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The count is taken and the state freed before rc is judged, so the error path frees it too.
  std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return kq::make_error("gzip: deflate did not finish");
  out.resize(produced);
  return out;
}

kq::Result<std::string> brotli_encode(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // Brotli reports 0 when the bound does not fit in size_t.
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the capacity and comes out as the number of bytes written.
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return kq::make_error("brotli: compression failed");
  out.resize(size);
  return out;
}

}  // namespace kq::fakes
