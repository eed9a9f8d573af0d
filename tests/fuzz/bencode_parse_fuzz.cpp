// SPDX-License-Identifier: MIT
// Parses any input; when a root comes back, measures and writes it, parses the written text again
// and checks that it writes back the same bytes. A crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/base/bencode.hpp"

namespace {

using engine::base::BencodeParse;
using engine::base::BencodeReserve;
using engine::base::BencodeWrite;
using engine::base::QByteBuffer;
using engine::base::QElement;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<std::int64_t>(size);
  std::unique_ptr<QElement> root = BencodeParse(data, length);
  if (root == nullptr) return 0;
  // The root is a span at the start of the input.
  Check(root->GetSource() == reinterpret_cast<const char*>(data));
  Check(root->GetEncodedLength() > 0 && root->GetEncodedLength() <= length);

  QByteBuffer first;
  const std::int64_t measure = BencodeReserve(root.get(), first);
  const char* reserved = first.Data();
  Check(BencodeWrite(root.get(), first));
  Check(first.Length() == measure && first.Data() == reserved);

  std::unique_ptr<QElement> again = BencodeParse(first.Data(), first.Length());
  Check(again != nullptr && again->GetEncodedLength() == first.Length());
  QByteBuffer second;
  Check(BencodeWrite(again.get(), second));
  Check(second.Length() == first.Length() &&
        std::memcmp(second.Data(), first.Data(), static_cast<std::size_t>(first.Length())) == 0);
  return 0;
}
