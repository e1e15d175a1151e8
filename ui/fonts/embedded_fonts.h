// The window's three fonts, compiled into the program from the .ttf files
// beside this header (Latin subsets, SIL Open Font Licence in OFL.txt).
#pragma once

#include <span>

namespace sarvo::ui::fonts {

extern const std::span<const unsigned char> kDmSansRegular;
extern const std::span<const unsigned char> kDmSansMedium;
extern const std::span<const unsigned char> kOutfitSemiBold;

}  // namespace sarvo::ui::fonts
