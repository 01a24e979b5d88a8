// The script format of the fuzz targets that take a sequence of operations: records of
// [op u8][length u16 little-endian][bytes], the last one cut to what is left of the input.
#pragma once
#include <cstddef>
#include <cstdint>

struct fuzz_records {
    const uint8_t *data;
    size_t size, pos;

    // The next record; false when fewer than 3 bytes are left.
    bool next(uint8_t *op, const uint8_t **bytes, size_t *len)
    {
        if (size - pos < 3)
            return false;
        *op = data[pos];
        *len = (size_t)(data[pos + 1] | data[pos + 2] << 8);
        pos += 3;
        if (*len > size - pos)
            *len = size - pos;
        *bytes = data + pos;
        pos += *len;
        return true;
    }
};
