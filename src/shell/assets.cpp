/*
 * Looks up embedded assets by key and unpacks their Brotli data in memory. A caller finds an entry
 * first and then passes its data to the decoder; neither step keeps state between calls.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace kq::shell {

const AssetEntry* find_asset(std::span<const AssetEntry> assets, std::string_view key) {
  for (const auto& entry : assets) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

Result<std::string> brotli_decode(std::span<const std::uint8_t> data, std::size_t max_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return make_error("Brotli 解码器无法创建");
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                  &next_out, nullptr);
    const std::size_t produced = sizeof buffer - avail_out;
    // Checked before the append, so out never grows past max_size; a result of exactly max_size
    // bytes still passes.
    if (out.size() + produced > max_size) return make_error("Brotli 数据解码后过大");
    out.append(reinterpret_cast<const char*>(buffer), produced);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return make_error("Brotli 数据末尾有多余字节");
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) return make_error("Brotli 数据损坏");
    // The decoder was given the whole input at the start, so a wish for more means a truncated
    // stream. Only a full output buffer leads to another round, which reuses the buffer.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return make_error("Brotli 数据不完整");
  }
}

}  // namespace kq::shell
