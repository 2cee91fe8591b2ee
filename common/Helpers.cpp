/*
 * Reads the first word of the host's address file and turns numbers into text in the "C" locale,
 * whatever locale the program has set.
 */
#include "common/Helpers.h"

#include "common/Log.h"

#include <cstdio>
#include <locale>
#include <sstream>

namespace travix {

int getHostMacAddress(std::string& macAddress, const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        logError("((EE) [Helpers] Can not open File: " + path);
        return 1;
    }
    char word[20] = {};
    // At most 19 characters and the terminator fit in word; fscanf returns something other than 1
    // for an empty file, which comes back as 1 without a log line.
    const int read = std::fscanf(file, "%19s", word);
    std::fclose(file);
    if (read != 1) {
        return 1;
    }
    macAddress = word;
    return 0;
}

namespace {
template <typename T>
std::string streamText(T value)
{
    std::ostringstream out;
    // The classic locale keeps grouping out, so 1234567 gives "1234567", never "1,234,567".
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}
} // namespace

std::string intToString(int value)
{
    return streamText(value);
}

std::string doubleToString(double value)
{
    return streamText(value);
}

} // namespace travix
