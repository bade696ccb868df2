/*
 * Maps category numbers to display names and brings a double into the 32-bit range. Neither
 * function refuses an input: unknown categories and NaN get fixed answers.
 */
#include "science/science_types.h"

#include <array>
#include <cmath>
#include <limits>

namespace korvax::data {

std::string categoryToString(ScienceCategory category) {
    // A name's position is its category's number, so the order must follow the enum: 4 gives
    // "Earth Sciences". The count fixes the array's size, so a category counted but not named
    // would leave a null pointer at the end.
    static constexpr std::array<const char*, kScienceCategoryCount> kNames = {
        "Space Agencies",
        "Space Telescopes & Catalogs",
        "Particle Physics",
        "Gravitational Waves",
        "Earth Sciences",
        "Environment & Biodiversity",
        "Genomics & Proteomics",
        "Bioinformatics & Pathways",
        "Neuroscience",
        "Medical & Clinical",
        "Materials & Chemistry",
        "Nuclear & Fusion",
        "Scientific Literature",
        "Agriculture & Crops",
        "Food Science & Nutrition",
        "Botany & Plant Science",
        "Pharmacobotany & Ethnobotany",
        "Bioengineering & Synthetic Biology",
        "Molecular Biology",
        "Economics & Finance",
        "Computer Science & Informatics",
        "Social Sciences & Anthropology",
        "Theoretical & Particle Physics",
        "Atomic & Nuclear Physics",
        "Hydrology & Water Resources",
        "Geotechnics & Construction",
        "Photonics & Optics",
        "Mathematics & Logic",
        "Financial Mathematics & Stochastics",
        "Telecommunications & Networking",
        "Automation & Control Engineering",
        "Sensors & IoT",
        "Technical Chemistry & Process Engineering",
        "Electrodynamics & Electrical Engineering",
        "Computer Engineering & ML",
        "Mechatronics & Robotics",
        "Custom Providers",
    };
    // Compared as unsigned, so negative values fall outside the table too.
    const auto index = static_cast<uint32_t>(category);
    // A category of -1 becomes 4294967295 here and gives "Unknown".
    return index < kNames.size() ? kNames[index] : "Unknown";
}

int32_t truncateToInt32(double value) {
    // NaN compares false with both bounds, so without this test it would reach the cast.
    if (std::isnan(value)) {
        return 0;
    }
    const double whole = std::trunc(value);
    // The bounds are tested before the cast, since converting a double outside the range is
    // undefined. So -2.9 gives -2, 3e9 gives 2147483647, and the infinities end at the bounds.
    if (whole >= std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (whole <= std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(whole);
}

}  // namespace korvax::data
