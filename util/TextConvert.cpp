#include "util/TextConvert.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <string>

static_assert(std::endian::native == std::endian::little, "UTF-16LE is used as the host order");

namespace {

const char* IconvName(int codePage) {
  switch (codePage) {
    case CP_PROCESS:
    case CP_UTF8:
      return "UTF-8";
    case CP_GBK:
      return "CP936";
    case 1252:
      return "CP1252";
    case 20127:
      return "ASCII";
    default:
      return nullptr;
  }
}

// An iconv descriptor that closes itself.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

constexpr char16_t kReplacement = u'\uFFFD';

}  // namespace

std::u16string ToWide(std::string_view text, int codePage) {
  std::u16string out;
  const char* name = IconvName(codePage);
  if (name == nullptr || text.empty()) return out;
  IconvHandle cd("UTF-16LE", name);
  if (!cd.valid()) return out;

  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char16_t buffer[1024];
  while (inLeft > 0) {
    char* outPtr = reinterpret_cast<char*>(buffer);
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    int err = errno;
    out.append(buffer, (sizeof buffer - outLeft) / sizeof(char16_t));
    if (rc != static_cast<size_t>(-1)) continue;
    if (err == E2BIG) continue;
    // EILSEQ (invalid sequence) or EINVAL (incomplete at the end): one byte
    // becomes one replacement character and decoding goes on after it.
    out.push_back(kReplacement);
    ++in;
    --inLeft;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string FromWide(std::u16string_view text, int codePage) {
  std::string out;
  const char* name = IconvName(codePage);
  if (name == nullptr || text.empty()) return out;
  IconvHandle cd(name, "UTF-16LE");
  if (!cd.valid()) return out;

  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
  size_t inLeft = text.size() * sizeof(char16_t);
  char buffer[2048];
  while (inLeft >= sizeof(char16_t)) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    int err = errno;
    out.append(buffer, sizeof buffer - outLeft);
    if (rc != static_cast<size_t>(-1)) continue;
    if (err == E2BIG) continue;
    // A character the code page cannot hold, or a lone surrogate: "?" stands
    // for it; a valid surrogate pair is skipped as one character.
    out.push_back('?');
    char16_t unit;
    std::char_traits<char16_t>::copy(&unit, reinterpret_cast<const char16_t*>(in), 1);
    size_t skip = sizeof(char16_t);
    if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
      char16_t next;
      std::char_traits<char16_t>::copy(&next, reinterpret_cast<const char16_t*>(in) + 1, 1);
      if (next >= 0xDC00 && next <= 0xDFFF) skip *= 2;
    }
    in += skip;
    inLeft -= skip;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string ConvertCodePage(std::string_view text, int fromCodePage, int toCodePage) {
  return FromWide(ToWide(text, fromCodePage), toCodePage);
}
