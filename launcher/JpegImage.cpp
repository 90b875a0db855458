#include "JpegImage.h"

#include <csetjmp>
#include <cstdio>
#include <future>
#include <system_error>

#include <jpeglib.h>

#include <QtGlobal>

using namespace platform;


extern const uint8_t kLogoJpeg[];
extern const std::size_t kLogoJpegSize;

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 24;

// The logo being decoded on its own thread; invalid when none was started or
// it was taken. Its end at exit waits for a decoding that nobody took.
std::future<QImage> gPendingLogo;

// libjpeg-turbo's extended colour spaces fill the fourth byte with 0xff.
constexpr J_COLOR_SPACE kQtPixelOrder =
    Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;

// libjpeg reports a fatal fault by calling error_exit, which must not return:
// it jumps back to the decoder with the text of the fault.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Resume;
  char Text[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<TJpegError*>(info->err);
  (*info->err->format_message)(info, error->Text);
  std::longjmp(error->Resume, 1);
}

// Warnings about recoverable damage are not worth a line on standard error.
void JpegOutputMessage(j_common_ptr) {}

// Only plain C objects live in this frame, so the jump back from libjpeg
// skips nothing that needs destroying; the image belongs to the caller.
bool DecodeInto(const uint8_t* data, std::size_t size, QImage& image, TJpegError& error) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = JpegErrorExit;
  error.Manager.output_message = JpegOutputMessage;
  if (setjmp(error.Resume)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  // A header may promise any size; refuse what no logo needs before libjpeg
  // allocates for it.
  if (static_cast<uint64_t>(info.image_width) * info.image_height > kMaxPixels) {
    std::snprintf(error.Text, sizeof error.Text, "Picture of %ux%u pixels is too large",
                  info.image_width, info.image_height);
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Straight into the layout of Qt's 32-bit pixels (0xffRRGGBB in the
  // machine's byte order), so that making the window's pixmap converts
  // nothing.
  info.out_color_space = kQtPixelOrder;
  jpeg_start_decompress(&info);
  image = QImage(static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                 QImage::Format_RGB32);
  if (image.isNull()) {
    std::snprintf(error.Text, sizeof error.Text, "Out of memory for a %ux%u picture",
                  info.output_width, info.output_height);
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.scanLine(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

QImage DecodeJpeg(const uint8_t* data, std::size_t size) {
  QImage image;
  TJpegError error{};
  if (size == 0 || !DecodeInto(data, size, image, error)) {
    throw EInvalidGraphic(std::string("JPEG error: ") +
                          (size == 0 ? "Empty input file" : error.Text));
  }
  return image;
}

QImage LogoImage() {
  if (gPendingLogo.valid()) return gPendingLogo.get();
  return DecodeJpeg(kLogoJpeg, kLogoJpegSize);
}

void StartLogoDecoding() {
  try {
    gPendingLogo = std::async(std::launch::async, [] { return DecodeJpeg(kLogoJpeg, kLogoJpegSize); });
  } catch (const std::system_error&) {
    // No thread to be had: LogoImage decodes it when the window needs it.
  }
}
