// JPEG pictures decoded with libjpeg into Qt images, so the window shows its
// logo without depending on a toolkit image plugin.
#pragma once

#include "QbBase.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <QImage>

#include "Exception.h"

QUORB_DECLARE_EXCEPTION(EInvalidGraphic, Exception);

// Decodes a whole JPEG held in memory. A picture that libjpeg cannot read
// raises EInvalidGraphic with libjpeg's own description of the fault.
QImage DecodeJpeg(const uint8_t* data, std::size_t size);

// The logo built into the program (380 × 235).
QImage LogoImage();
