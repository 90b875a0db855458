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

// The logo built into the program (380 × 235). After StartLogoDecoding its
// first call takes the picture decoded meanwhile, or raises its error.
QImage LogoImage();

// Starts decoding the logo on a thread of its own, so that the decoding runs
// beside the program's start (the framework's units, Qt's own) instead of
// after it. Where no thread can be had the logo is decoded at its first use.
void StartLogoDecoding();
