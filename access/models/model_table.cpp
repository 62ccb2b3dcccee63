// The values of every model class. Widths in inches, coarse delays in 1/100 mm, thick
// media stitch in mm; areas and stages as sets.

#include "access/models/model_table.h"

#include <initializer_list>
#include <stdexcept>

#include "access/models/models.h"

namespace {

using M = eModel;

// Folds a list of areas into one mask, the enumerator's value being the bit number. The order of
// the list does not matter, a repeated area changes nothing and an empty list gives 0. It is
// constexpr so that the masks can stand in the constexpr tables below.
constexpr unsigned Areas(std::initializer_list<eAreaType> areas) {
  unsigned bits = 0;
  for (eAreaType area : areas) {
    // The shift works on 1U, so even the top bit of an unsigned can be set without signed
    // overflow. An enumerator beyond the width of unsigned would not be a constant expression, and
    // the tables would not compile.
    bits |= 1U << area;
  }
  return bits;
}

// Does for stage ids what Areas does for areas, but takes plain ints, so nothing checks that an id
// has a meaning. Stages({0, 3, 4}) gives 1 + 8 + 16 = 25, and Stages({15}) gives 32768.
constexpr std::uint32_t Stages(std::initializer_list<int> ids) {
  std::uint32_t bits = 0;
  for (int id : ids) {
    // Ids from 0 to 31 fit the 32-bit mask. A negative or larger id makes the shift undefined,
    // which the compiler rejects where the result initializes a constexpr table.
    bits |= 1U << id;
  }
  return bits;
}

// Both fractions fill the unstitchedFactor column of kSwitches. The 1.0 keeps the division in
// floating point; 1 / 6 in integers would be 0.
constexpr double kSixth = 1.0 / 6;
// Half of kSixth, about 0.083 against 0.167. The choice does not follow the family throughout:
// Miravo24 and Kowel24 take this one, while Miravo36 and Kowel36 take kSixth.
constexpr double kTwelfth = 1.0 / 12;

// clang-format off
constexpr tModelIdentity kIdentity[] = {
  // model          family text                   model nr cams bin  dpi  pixels widths bytes b127
  {M::CIS,          "Base Class CIS Conf Mgr",    0,       0,   0,   0,   0,     0,     1,    0},
  {M::CCD,          "Base Class CCD Conf Mgr",    0,       0,   0,   0,   0,     0,     1,    0},
  {M::Corvane,      "CORVANE",                    1,       6,   6,   1200, 5132, 44,    2,    0},
  {M::Pardo,        "Base Class Pardo Conf Mgr",  0,       6,   6,   1200, 5120, 0,     1,    128},
  {M::Pardo24,      "PARDO 24",                   3,       3,   6,   1200, 5120, 24,    2,    128},
  {M::Nadro24,      "NADRO 24",                   8,       3,   6,   1200, 5120, 24,    2,    128},
  {M::Miravo24,     "MIRAVO 24",                  15,      3,   6,   1200, 5120, 24,    2,    128},
  {M::Pardo44,      "PARDO 44",                   4,       6,   6,   1200, 5120, 44,    2,    128},
  {M::Nadro44,      "NADRO 44",                   9,       6,   6,   1200, 5120, 44,    2,    128},
  {M::Lumiro,       "LUMIRO",                     4,       5,   2,   600,  0,    36,    1,    128},
  {M::Lumiro_VAD,   "LUMIRO VAD",                 2,       5,   2,   600,  5120, 36,    1,    128},
  {M::Unimar,       "UNIMAR",                     7,       5,   6,   1200, 5120, 36,    2,    128},
  {M::Miravo36,     "MIRAVO 36",                  16,      5,   6,   1200, 5120, 36,    2,    128},
  {M::Lumiro_VAD2,  "LUMIRO VAD 2",               2,       5,   2,   600,  5120, 36,    1,    128},
  {M::CIS_Testjig,  "CIS TEST JIG",               5,       1,   2,   600,  5120, 7.9,   2,    128},
  {M::Lumiro_VAD21, "LUMIRO VAD 2.1",             2,       5,   7,   600,  5120, 36,    1,    128},
  {M::Lumiro_VAD31, "LUMIRO VAD 3.1",             2,       5,   7,   600,  5120, 36,    1,    128},
  {M::Lumiro_VAD3,  "LUMIRO VAD 3",               2,       5,   2,   600,  5120, 36,    1,    128},
  {M::Vintra,       "VINTRA",                     2,       5,   2,   600,  5120, 36,    1,    128},
  {M::Bilume,       "Base Class Bilume Conf Mgr", 0,       0,   7,   1200, 5184, 0,     2,    8},
  {M::Bilume24,     "BILUME 24",                  12,      3,   7,   1200, 5184, 24,    2,    8},
  {M::Bilume36,     "BILUME 36",                  27,      5,   7,   1200, 5184, 36,    2,    8},
  {M::Bilume44,     "BILUME 44",                  13,      6,   7,   1200, 5184, 44,    2,    8},
  {M::Dellum,       "DELLUM 18",                  18,      3,   7,   1200, 5184, 18,    2,    8},
  {M::Kowel,        "KOWEL",                      0,       0,   7,   1200, 5184, 0,     2,    8},
  {M::Kowel24,      "Kowel 24",                   24,      3,   7,   1200, 5184, 24,    2,    8},
  {M::Kowel36,      "Kowel 36",                   25,      5,   7,   1200, 5184, 36,    2,    8},
  {M::Kowel44,      "Kowel 44",                   26,      6,   7,   1200, 5184, 44,    2,    8},
  {M::Quarro,       "Base Class Quarro Conf Mgr", 0,       0,   7,   1200, 5184, 0,     2,    8},
  {M::Quarro24,     "Quarro 24",                  33,      3,   7,   1200, 5184, 24,    2,    8},
  {M::Quarro36,     "Quarro 36",                  34,      5,   7,   1200, 5184, 36,    2,    8},
  {M::Quarro44,     "Quarro 44",                  35,      6,   7,   1200, 5184, 44,    2,    8},
  {M::Sorrel,       "Base Class Sorrel Conf Mgr", 0,       0,   6,   1200, 5368, 0,     2,    0},
  {M::Sorrel42,     "Sorrel42 Conf Mgr",          0,       5,   6,   1200, 5368, 42,    2,    0},
  {M::Tarsin60,     "Tarsin60 Conf Mgr",          0,       7,   6,   1200, 5368, 59,    2,    0},
  {M::oTarn,        "oTarn Conf Mgr",             0,       1,   6,   570,  5368, 18,    2,    0},
  {M::Harlo,        "Base Class Harlo Conf Mgr",  0,       0,   6,   1200, 5367, 0,     2,    0},
  {M::Harlo36,      "Harlo36",                    28,      5,   6,   1200, 5367, 36,    2,    0},
  {M::Harlo42,      "Harlo42",                    29,      5,   6,   1200, 5367, 42,    2,    0},
  {M::Harlo60,      "Harlo60",                    30,      7,   6,   1200, 5367, 60,    2,    0},
  {M::Vessin42,     "Vessin42",                   38,      5,   6,   1200, 5367, 42,    2,    0},
  {M::Vessin1,      "Vessin1",                    37,      1,   6,   1200, 5367, 8.3,   2,    0},
  {M::Miravo,       "MIRAVO",                     0,       0,   0,   0,    0,    0,     1,    0},
};

// These named sets serve several rows each, so an edit here changes every model that uses the
// name. To change one model alone, write an Areas list into its row, as Vessin1 does.
constexpr unsigned kCisAreas = Areas({eIM, eDB_R, eDW_R});
// kCisAreas plus eDW_L. The wider models mostly take this set, but Corvane and Pardo44 at 44
// inches stay with kCisAreas.
constexpr unsigned kCisAreasLeft = Areas({eIM, eDB_R, eDW_R, eDW_L});
// kCisAreas without eDB_R. The Kowel, Kowel36 and Kowel44 rows also lack eDB_R but have eDW_L, so
// they spell out their own list.
constexpr unsigned kNoBlackAreas = Areas({eIM, eDW_R});
// Used from Sorrel to Harlo60 and by Vessin42. Vessin1 has the same set without eKP_R, and the CCD
// base row holds eIM alone.
constexpr unsigned kCcdAreas = Areas({eIM, eKP_L, eKP_R, eCCD_BL});

// The rows are filled by position: each value goes to the member of tModelSwitches at the same
// place, and two int columns exchanged by mistake would still compile. Every row is complete in
// itself, so a change to a base row such as Pardo does not reach Pardo24 or Pardo44. A coarse
// delay of 2540 means 25.4 mm, or one inch. Thick media is supported only where the thick column
// is not 0, which holds for Sorrel42, Tarsin60, Harlo36, Harlo42, Harlo60, Vessin42 and Vessin1,
// all with 0.37 mm.
constexpr tModelSwitches kSwitches[] = {
  // model          shift delay centre seg sub gaps  flash  areas                           LGO type thick gamma  unstitched indep  alive  EHA 600/8 1200/16 oeRTL
  {M::CIS,          -1,   2540, 0,     0,  0,  false, false, kCisAreas,                      1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::CCD,          -1,   0,    0,     0,  0,  false, false, Areas({eIM}),                   2,  3,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Corvane,      1,    2540, 94,    3,  4,  true,  true,  kCisAreas,                      1,  1,   0,    0,     kSixth,    true,  false, 1,  false, false,  false},
  {M::Pardo,        1,    2540, 0,     3,  4,  true,  true,  kCisAreas,                      1,  1,   0,    0,     kSixth,    true,  false, 1,  false, false,  false},
  {M::Pardo24,      1,    2540, 71,    3,  4,  true,  true,  kNoBlackAreas,                  1,  1,   0,    0,     kSixth,    true,  false, 1,  false, false,  false},
  {M::Nadro24,      1,    2600, 71,    3,  4,  true,  true,  kNoBlackAreas,                  1,  1,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Miravo24,     1,    2540, 71,    3,  4,  true,  true,  kNoBlackAreas,                  1,  1,   0,    0,     kTwelfth,  true,  true,  2,  false, false,  false},
  {M::Pardo44,      1,    2540, 93,    3,  4,  true,  true,  kCisAreas,                      1,  1,   0,    0,     kSixth,    true,  false, 1,  false, false,  false},
  {M::Nadro44,      1,    2600, 93,    3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Lumiro,       1,    2540, 93,    3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kSixth,    true,  false, 0,  false, false,  false},
  {M::Lumiro_VAD,   1,    2540, 93,    3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kSixth,    true,  false, 0,  false, false,  false},
  {M::Unimar,       1,    2540, 93,    3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Miravo36,     1,    2540, 93,    3,  4,  true,  true,  kNoBlackAreas,                  1,  1,   0,    0,     kSixth,    true,  true,  2,  false, false,  false},
  {M::Lumiro_VAD2,  1,    2600, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kTwelfth,  true,  false, 0,  false, false,  false},
  {M::CIS_Testjig,  1,    2600, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kTwelfth,  true,  false, 0,  false, false,  false},
  {M::Lumiro_VAD21, 1,    2600, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kTwelfth,  true,  false, 0,  false, false,  false},
  {M::Lumiro_VAD31, 1,    2600, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kTwelfth,  true,  false, 0,  false, false,  false},
  {M::Lumiro_VAD3,  1,    2600, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kTwelfth,  true,  false, 0,  false, false,  false},
  {M::Vintra,       1,    4000, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  1,   0,    0,     kTwelfth,  true,  false, 0,  false, false,  false},
  {M::Bilume,       1,    2600, 0,     3,  4,  true,  true,  kCisAreas,                      1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Bilume24,     1,    2600, 236,   3,  4,  true,  true,  kNoBlackAreas,                  1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Bilume36,     1,    2600, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Bilume44,     1,    2600, 236,   3,  4,  true,  true,  kCisAreasLeft,                  1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Dellum,       1,    2540, 0,     3,  4,  true,  true,  kCisAreasLeft,                  3,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Kowel,        1,    2600, 0,     3,  4,  true,  true,  Areas({eIM, eDW_R, eDW_L}),     1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Kowel24,      1,    2600, 0,     3,  4,  true,  true,  kNoBlackAreas,                  1,  2,   0,    0,     kTwelfth,  true,  true,  1,  false, false,  false},
  {M::Kowel36,      1,    2600, 0,     3,  4,  true,  true,  Areas({eIM, eDW_R, eDW_L}),     1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Kowel44,      1,    2600, 0,     3,  4,  true,  true,  Areas({eIM, eDW_R, eDW_L}),     1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Quarro,       1,    2600, 0,     3,  4,  true,  true,  kCisAreas,                      1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Quarro24,     1,    2600, 236,   3,  4,  true,  true,  kNoBlackAreas,                  1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Quarro36,     1,    2600, 0,     3,  4,  true,  true,  kCisAreasLeft,                  1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Quarro44,     1,    2600, 236,   3,  4,  true,  true,  kCisAreasLeft,                  1,  2,   0,    0,     kSixth,    true,  true,  1,  false, false,  false},
  {M::Sorrel,       -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0,    16000, kTwelfth,  true,  true,  1,  false, false,  false},
  {M::Sorrel42,     -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0.37, 16000, kTwelfth,  true,  true,  1,  false, false,  false},
  {M::Tarsin60,     -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0.37, 16000, kTwelfth,  true,  true,  1,  false, false,  false},
  {M::oTarn,        -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0,    16000, kTwelfth,  false, true,  1,  false, false,  false},
  {M::Harlo,        -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0,    16000, kTwelfth,  true,  true,  1,  true,  true,   true},
  {M::Harlo36,      -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0.37, 16000, kTwelfth,  true,  true,  1,  true,  true,   true},
  {M::Harlo42,      -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0.37, 16000, kTwelfth,  true,  true,  1,  true,  true,   true},
  {M::Harlo60,      -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0.37, 16000, kTwelfth,  true,  true,  1,  true,  true,   true},
  {M::Vessin42,     -1,   0,    0,     1,  1,  false, true,  kCcdAreas,                      2,  3,   0.37, 16000, kTwelfth,  true,  true,  1,  true,  true,   true},
  {M::Vessin1,      -1,   0,    0,     1,  1,  false, true,  Areas({eIM, eKP_L, eCCD_BL}),   2,  3,   0.37, 16000, kTwelfth,  true,  true,  1,  true,  true,   true},
  {M::Miravo,       -1,   0,    0,     0,  0,  false, true,  Areas({eIM}),                   0,  0,   0,    0,     kSixth,    true,  true,  2,  false, false,  false},
};

// Shared by Corvane and the three Pardo rows. Bits 0, 3, 4, 10 to 13, 15, 16, 18, 20 and 21 make
// the mask 0x35BC19. Nadro24 and Nadro44 need stage 19 as well and therefore list their stages in
// their own rows.
constexpr std::uint32_t kPardoStages = Stages({0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 20, 21});
// The Pardo set without stage 15, so the mask is lower by 32768.
constexpr std::uint32_t kLumiroStages = Stages({0, 3, 4, 10, 11, 12, 13, 16, 18, 20, 21});
// The Lumiro set with stage 19 added. Lumiro_VAD31, Lumiro_VAD3, Vintra and Unimar use it, whereas
// Lumiro_VAD21 and the older-numbered rows stay with kLumiroStages, so the two names must not be
// merged.
constexpr std::uint32_t kLumiroLaStages = Stages({0, 3, 4, 10, 11, 12, 13, 16, 18, 19, 20, 21});
// The Pardo set with stages 1, 19 and 22 added. The Quarro rows share it, so an edit meant for
// Bilume alone also changes Quarro.
constexpr std::uint32_t kBilumeStages = Stages({0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22});
// The Bilume set with stage 17 added. Dellum uses it too, although its name belongs to another
// family.
constexpr std::uint32_t kKowelStages = Stages({0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22});
// Unlike the sets above, this one has no stage 0, 13, 19 or 21, and it brings in 2, 6, 7 and 9.
// The CCD base row does not use it and has stage 15 alone.
constexpr std::uint32_t kSorrelStages = Stages({1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 15, 16, 18, 20});
// The Sorrel set with stage 8 in place of stage 6. oTarn has both 6 and 8 but neither 9 nor 12, so
// its row carries a list of its own.
constexpr std::uint32_t kHarloStages = Stages({1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 18, 20});

// Filled by position like kSwitches. The filter value is 40 from Corvane to Quarro44 and in the
// CIS row, 10 for CCD and from Sorrel to Vessin1, and 0 for Miravo. Only the Harlo and Vessin rows
// use method 1, and their even and odd factors 0.25 and 0.75 add up to 1. Only oTarn sets the two
// flags at the end.
constexpr tModelStages kStages[] = {
  // model          stages                                                      filter OE  even  odd   no K  LGO opt
  {M::CIS,          Stages({12, 15, 19, 20}),                                   40,    -1, -1,   -1,   false, false},
  {M::CCD,          Stages({15}),                                               10,    -1, -1,   -1,   false, false},
  {M::Corvane,      kPardoStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Pardo,        kPardoStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Pardo24,      kPardoStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Nadro24,      Stages({0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21}),  40,    -1, -1,   -1,   false, false},
  {M::Miravo24,     Stages({0, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22}), 40, -1, -1, -1, false, false},
  {M::Pardo44,      kPardoStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Nadro44,      Stages({0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21}),  40,    -1, -1,   -1,   false, false},
  {M::Lumiro,       kLumiroStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Lumiro_VAD,   kLumiroStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Unimar,       kLumiroLaStages,                                            40,    -1, -1,   -1,   false, false},
  {M::Miravo36,     Stages({0, 3, 4, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 22}), 40, -1,  -1,   -1,   false, false},
  {M::Lumiro_VAD2,  kLumiroStages,                                              40,    -1, -1,   -1,   false, false},
  {M::CIS_Testjig,  kLumiroStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Lumiro_VAD21, kLumiroStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Lumiro_VAD31, kLumiroLaStages,                                            40,    -1, -1,   -1,   false, false},
  {M::Lumiro_VAD3,  kLumiroLaStages,                                            40,    -1, -1,   -1,   false, false},
  {M::Vintra,       kLumiroLaStages,                                            40,    -1, -1,   -1,   false, false},
  {M::Bilume,       kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Bilume24,     kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Bilume36,     kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Bilume44,     kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Dellum,       kKowelStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Kowel,        kKowelStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Kowel24,      kKowelStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Kowel36,      kKowelStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Kowel44,      kKowelStages,                                               40,    -1, -1,   -1,   false, false},
  {M::Quarro,       kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Quarro24,     kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Quarro36,     kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Quarro44,     kBilumeStages,                                              40,    -1, -1,   -1,   false, false},
  {M::Sorrel,       kSorrelStages,                                              10,    0,  0,    -1,   false, false},
  {M::Sorrel42,     kSorrelStages,                                              10,    0,  0,    -1,   false, false},
  {M::Tarsin60,     kSorrelStages,                                              10,    0,  0,    -1,   false, false},
  {M::oTarn,        Stages({1, 2, 3, 4, 6, 7, 8, 10, 11, 13, 14, 15, 16, 18, 20}), 10, 0,  0,    -1,   true,  true},
  {M::Harlo,        kHarloStages,                                               10,    1,  0.25, 0.75, false, false},
  {M::Harlo36,      kHarloStages,                                               10,    1,  0.25, 0.75, false, false},
  {M::Harlo42,      kHarloStages,                                               10,    1,  0.25, 0.75, false, false},
  {M::Harlo60,      kHarloStages,                                               10,    1,  0.25, 0.75, false, false},
  {M::Vessin42,     kHarloStages,                                               10,    1,  0.25, 0.75, false, false},
  {M::Vessin1,      kHarloStages,                                               10,    1,  0.25, 0.75, false, false},
  {M::Miravo,       Stages({15, 17, 19, 22}),                                   0,     -1, -1,   -1,   false, false},
};

// Stitch areas in pixels by resolution.
constexpr tDpiValue kStitch60[] = {{600, 60}, {1200, 120}};
// The pixel count grows with the resolution, so the stitch keeps its width on the paper: 40 / 600
// and 80 / 1200 are both 1/15 inch. Keep that ratio when adding a resolution.
constexpr tDpiValue kStitch40[] = {{600, 40}, {1200, 80}};
// The same 1/15 inch as kStitch40 with an entry for 300 dpi, 20 / 300. It is a separate array
// because the models using kStitch40 have no value for 300.
constexpr tDpiValue kStitch20[] = {{300, 20}, {600, 40}, {1200, 80}};
// kStitch60 extended to 300 dpi: 30 / 300, 60 / 600 and 120 / 1200 are each 1/10 inch. The number
// in these names is the first pixel count, not the width, so kStitch30 and kStitch60 describe the
// same stitch.
constexpr tDpiValue kStitch30[] = {{300, 30}, {600, 60}, {1200, 120}};
// Slightly narrower than kStitch60: 55 / 600 is about 0.092 inch.
constexpr tDpiValue kStitchHarlo[] = {{600, 55}, {1200, 110}};
// More than twice the width of kStitchHarlo, 125 / 600 or about 0.21 inch. Vessin42 and Vessin1
// use it besides Harlo42, so it is not private to the Harlo family.
constexpr tDpiValue kStitchHarlo42[] = {{600, 125}, {1200, 250}};
// The higher resolution equals the optical 570 dpi in oTarn's identity row, and the lower one is
// half of it. A lookup for 600 or 1200 dpi finds no entry here.
constexpr tDpiValue kStitchOTarn[] = {{285, 60}, {570, 120}};

// Each row holds a view of one of the arrays above, not a copy, so models that share an array
// change together. The arrays have static storage, which keeps the views valid for the whole run.
// The span takes its length from the array, so tables with two and three resolutions can stand
// side by side, and {} gives an empty view. Not every base row is empty: Kowel, Sorrel and Harlo
// have values.
constexpr tModelStitchAreas kStitchAreas[] = {
  {M::CIS, {}},
  {M::CCD, {}},
  {M::Corvane, kStitch60},
  {M::Pardo, {}},
  {M::Pardo24, kStitch40},
  {M::Nadro24, kStitch40},
  {M::Miravo24, kStitch40},
  {M::Pardo44, kStitch60},
  {M::Nadro44, kStitch60},
  {M::Lumiro, kStitch60},
  {M::Lumiro_VAD, kStitch60},
  {M::Unimar, kStitch60},
  {M::Miravo36, kStitch60},
  {M::Lumiro_VAD2, kStitch60},
  {M::CIS_Testjig, kStitch60},
  {M::Lumiro_VAD21, kStitch30},
  {M::Lumiro_VAD31, kStitch30},
  {M::Lumiro_VAD3, kStitch60},
  {M::Vintra, kStitch60},
  {M::Bilume, {}},
  {M::Bilume24, kStitch20},
  {M::Bilume36, kStitch30},
  {M::Bilume44, kStitch30},
  {M::Dellum, kStitch30},
  {M::Kowel, kStitch30},
  {M::Kowel24, kStitch20},
  {M::Kowel36, kStitch30},
  {M::Kowel44, kStitch30},
  {M::Quarro, {}},
  {M::Quarro24, kStitch20},
  {M::Quarro36, kStitch30},
  {M::Quarro44, kStitch30},
  {M::Sorrel, kStitch60},
  {M::Sorrel42, kStitch60},
  {M::Tarsin60, kStitch60},
  {M::oTarn, kStitchOTarn},
  {M::Harlo, kStitchHarlo},
  {M::Harlo36, kStitchHarlo},
  {M::Harlo42, kStitchHarlo42},
  {M::Harlo60, kStitchHarlo},
  {M::Vessin42, kStitchHarlo42},
  {M::Vessin1, kStitchHarlo42},
  {M::Miravo, {}},
};

// Gives each class a plain function whose address fits tModelSelection::create. T must have a
// default constructor and convert to CConfMgr*, or the row does not compile. Each call makes a new
// object and nothing here keeps the pointer, so the caller owns it.
template <typename T> CConfMgr* Create() { return new T(); }

// This table must be searched, not indexed by eModel: it has 33 rows for 43 models, because base
// rows such as CIS and Pardo, and also Lumiro and Miravo, cannot be selected. Family codes and
// simulated values are separate number ranges. Family code 4 creates CIS_Testjig while simulated
// value 4 creates Pardo44, and 27 means Bilume44 as a code but Bilume36 when simulated. A search
// has to skip -1, which stands in many rows, but not 0, which is Corvane's code. Nothing checks at
// compile time that a code appears only once.
constexpr tModelSelection kSelections[] = {
  // model          family codes  simulated
  {M::Corvane,      {0, -1},      1,  Create<CConfMgr_Corvane>},
  {M::Pardo24,      {1, -1},      3,  Create<CConfMgr_Pardo24>},
  {M::Nadro24,      {8, -1},      8,  Create<CConfMgr_Nadro24>},
  {M::Miravo24,     {15, -1},     15, Create<CConfMgr_Miravo24>},
  {M::Pardo44,      {2, -1},      4,  Create<CConfMgr_Pardo44>},
  {M::Nadro44,      {9, -1},      9,  Create<CConfMgr_Nadro44>},
  {M::Lumiro_VAD,   {3, -1},      2,  Create<CConfMgr_Lumiro_VAD>},
  {M::Unimar,       {7, -1},      7,  Create<CConfMgr_Unimar>},
  {M::Miravo36,     {16, -1},     16, Create<CConfMgr_Miravo36>},
  {M::Lumiro_VAD2,  {10, -1},     10, Create<CConfMgr_Lumiro_VAD2>},
  {M::CIS_Testjig,  {4, -1},      5,  Create<CConfMgr_CIS_Testjig>},
  {M::Lumiro_VAD21, {31, -1},     -1, Create<CConfMgr_Lumiro_VAD21>},
  {M::Lumiro_VAD31, {32, -1},     -1, Create<CConfMgr_Lumiro_VAD31>},
  {M::Lumiro_VAD3,  {14, -1},     14, Create<CConfMgr_Lumiro_VAD3>},
  {M::Vintra,       {23, -1},     23, Create<CConfMgr_Vintra>},
  {M::Bilume24,     {12, -1},     12, Create<CConfMgr_Bilume24>},
  {M::Bilume36,     {-1, -1},     27, Create<CConfMgr_Bilume36>},
  {M::Bilume44,     {13, 27},     13, Create<CConfMgr_Bilume44>},
  {M::Dellum,       {18, -1},     18, Create<CConfMgr_Dellum>},
  {M::Kowel24,      {24, -1},     24, Create<CConfMgr_Kowel24>},
  {M::Kowel36,      {25, -1},     25, Create<CConfMgr_Kowel36>},
  {M::Kowel44,      {26, -1},     26, Create<CConfMgr_Kowel44>},
  {M::Quarro24,     {33, -1},     33, Create<CConfMgr_Quarro24>},
  {M::Quarro36,     {-1, -1},     34, Create<CConfMgr_Quarro36>},
  {M::Quarro44,     {34, 35},     35, Create<CConfMgr_Quarro44>},
  {M::Sorrel42,     {5, -1},      6,  Create<CConfMgr_Sorrel42>},
  {M::Tarsin60,     {17, -1},     17, Create<CConfMgr_Tarsin60>},
  {M::oTarn,        {11, -1},     11, Create<CConfMgr_oTarn>},
  {M::Harlo36,      {28, -1},     28, Create<CConfMgr_Harlo36>},
  {M::Harlo42,      {29, -1},     29, Create<CConfMgr_Harlo42>},
  {M::Harlo60,      {30, -1},     30, Create<CConfMgr_Harlo60>},
  {M::Vessin42,     {38, -1},     38, Create<CConfMgr_Vessin42>},
  {M::Vessin1,      {37, -1},     37, Create<CConfMgr_Vessin1>},
};
// clang-format on

static_assert(InModelOrder(kIdentity));
// The lookups below use the position of a row and do not compare its model, so a misplaced row
// would hand out another model's values. The order is that of the enum, not of the names:
// Lumiro_VAD21 and Lumiro_VAD31 come before Lumiro_VAD3.
static_assert(InModelOrder(kSwitches));
// InModelOrder takes the array by reference and so sees its real row count. A key added before
// Count without a row here makes the counts differ and stops the build.
static_assert(InModelOrder(kStages));
// Checks order and number of the rows only, not whether a model has the right stitch array.
// kSelections has no such check, since it leaves models out on purpose.
static_assert(InModelOrder(kStitchAreas));

// A simulated model reports its widths in its pages 0xC1 and 0xC6; a width of 0 there
// leaves the engine no scan width, and no window of the simulated scanner passes.
constexpr bool EverySimulatedModelHasWidths() {
  // Runs in the compiler, so a new selection row is checked without starting the program.
  for (const tModelSelection& selection : kSelections) {
    // Rows with simulateValue -1, such as Lumiro_VAD21, are passed over. The direct index relies
    // on the order check of kIdentity above; ModelIndex is not constexpr and cannot be called
    // here. Vessin1 passes with 8.3 inches, while a row pointing at a base model such as Harlo,
    // whose width is 0, would fail.
    if (selection.simulateValue > 0 && kIdentity[static_cast<int>(selection.model)].widths <= 0) return false;
  }
  return true;
}
// Giving a base model a simulated value therefore needs a width in its kIdentity row first.
static_assert(EverySimulatedModelHasWidths());

}  // namespace

// The one place where an eModel becomes a table position. The four lookups below go through it, so
// the range check is written once and holds for all their tables, which have NR_MODELS rows each.
std::size_t ModelIndex(eModel model) {
  const int index = static_cast<int>(model);
  // An eModel can hold any int through a cast, so both ends are tested. Count is refused too: its
  // value is 43 and the last row, Miravo, is 42.
  if (index < 0 || index >= NR_MODELS) {
    throw std::out_of_range("no such model");
  }
  // The cast comes after the check because a negative index would turn into a huge std::size_t.
  return static_cast<std::size_t>(index);
}

// Returns the row itself, not a copy. It is constant and lives as long as the program, so callers
// may keep the reference.
const tModelIdentity& ModelIdentity(eModel model) { return kIdentity[ModelIndex(model)]; }
// Throws std::out_of_range through ModelIndex for a value that is no model, as the other lookups
// by model do.
const tModelSwitches& ModelSwitches(eModel model) { return kSwitches[ModelIndex(model)]; }
const tModelStages& ModelStages(eModel model) { return kStages[ModelIndex(model)]; }
// Hands back the view by value; the entries stay in the static arrays. For a model such as Pardo
// the result is empty, so test for that before reading the first entry.
std::span<const tDpiValue> ModelStitchAreas(eModel model) {
  return kStitchAreas[ModelIndex(model)].stitchAreas;
}
// The array converts to a span that carries its row count, so a loop over the result takes in new
// rows without further change. A caller compares codes or simulated values itself and then calls
// create of the row it found.
std::span<const tModelSelection> ModelSelections() { return kSelections; }
