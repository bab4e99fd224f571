// The log file layout: a 12-byte header with a 16-bit little-endian count
// at offset 6, then the body up to the end of the file. Nothing else in a
// log is interpreted; every other byte is carried through as it stands.
#ifndef LOGSPLICE_LOG_HEADER_H
#define LOGSPLICE_LOG_HEADER_H

#include "platform.h"

#include <cstddef>
#include <cstdint>

constexpr long countOffset = 6;
constexpr std::size_t countWidth = 2;
constexpr std::size_t countEnd = countOffset + countWidth;
constexpr long bodyOffset = 12;

// Counts are kept unsigned so that adding two of them wraps modulo 2^16 with
// well-defined arithmetic; the tool never compares or prints a count, so the
// sign of the stored value never shows.
inline std::uint16_t mergeCounts(std::uint16_t tempAntal1, std::uint16_t tempAntal2)
{
    return static_cast<std::uint16_t>(tempAntal1 + tempAntal2);
}

inline std::uint16_t decodeCount(const unsigned char bytes[countWidth])
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

inline void encodeCount(std::uint16_t count, unsigned char bytes[countWidth])
{
    bytes[0] = static_cast<unsigned char>(count & 0xFF);
    bytes[1] = static_cast<unsigned char>(count >> 8);
}

// The header's bytes from the count on, which a file's count is read with.
constexpr std::size_t headerTailWidth = static_cast<std::size_t>(bodyOffset - countOffset);

// Takes the count from the header's bytes from offset 6 on, of which the
// file gave `got`, and tells whether the file holds the whole header. A
// file that ends before offset 8 has an incomplete count: the bytes it
// lacks count as zero, so a 7-byte log has its byte 6 as count and a
// shorter one has count 0.
inline void takeCount(const unsigned char tail[headerTailWidth], std::size_t got, std::uint16_t* count,
                      bool* wholeHeader)
{
    unsigned char tempBytes[countWidth] = {};
    for (std::size_t i = 0; i < countWidth && i < got; ++i) {
        tempBytes[i] = tail[i];
    }
    *count = decodeCount(tempBytes);
    *wholeHeader = got >= headerTailWidth;
}

// Reads the count of an input that can be positioned, and tells whether
// it holds the whole header (takeCount). The error where the input cannot
// be positioned or the read fails.
inline SystemError readCount(NativeHandle input, std::uint16_t* count, bool* wholeHeader)
{
    // The count and the header bytes after it, in one read.
    unsigned char tempTail[headerTailWidth] = {};
    std::size_t tempGot = 0;
    SystemError tempError = positionInput(input, static_cast<std::uint64_t>(countOffset));
    if (tempError == noError) {
        tempError = readInput(input, tempTail, sizeof tempTail, &tempGot);
    }
    if (tempError == noError) {
        takeCount(tempTail, tempGot, count, wholeHeader);
    }
    return tempError;
}

#endif
