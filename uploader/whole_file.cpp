#include "whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

WholeFile readWholeFile(const char* path, std::size_t maxSize) {
    std::error_code status;
    if (std::filesystem::exists(path, status) && !std::filesystem::is_regular_file(path, status))
        return {FileRead::NotRegular, {}, {}};
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return {FileRead::CannotOpen, {}, std::strerror(errno)};
    std::string bytes(maxSize + 1, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    const int readError = std::ferror(file) == 0 ? 0 : errno != 0 ? errno : EIO;
    std::fclose(file);
    if (readError != 0)
        return {FileRead::CannotRead, {}, std::strerror(readError)};
    if (bytes.size() > maxSize)
        return {FileRead::TooLarge, {}, {}};
    return {FileRead::Read, std::move(bytes), {}};
}

std::string fullPath(const char* path) {
    std::error_code status;
    const std::filesystem::path absolute = std::filesystem::absolute(path, status);
    return status ? std::string(path) : absolute.u8string();
}
