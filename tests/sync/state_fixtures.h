// Images and artboards as the design state holds them, made in the test itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sync/codec.h"
#include "sync/state.h"

namespace ovelis::sync::testing {

// The pixels as the PNG a plug-in would hand over.
inline ImagePtr PNGImage(const std::string& artboard, const DecodedImage& img) {
  auto png = EncodePNG(img);
  EXPECT_TRUE(png.Ok());
  auto d = std::make_shared<ImageData>();
  d->ArtboardID = artboard;
  d->Width = img.Width;
  d->Height = img.Height;
  d->Format = "png";
  d->Bytes = std::move(png.value);
  d->CapturedAt = std::chrono::system_clock::now();
  for (std::size_t i = 3; i < img.Pix.size(); i += 4) d->HasAlpha |= img.Pix[i] != 255;
  return d;
}

// An artboard of a size, outside any document.
inline Artboard Board(std::string id, std::string name, int w, int h) {
  Artboard a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Width = w;
  a.Height = h;
  return a;
}

}  // namespace ovelis::sync::testing
