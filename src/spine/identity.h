#pragma once
// Fixed facts about the program, the same in every build.
namespace talvira::identity {

inline constexpr const char* kIdentifier = "com.talvira.desktop";
inline constexpr const char* kProductName = "Talvira";
inline constexpr const char* kVersion = "0.1.3";
inline constexpr const char* kReleaseChannel = "preview";
inline constexpr const char* kPlatform = "linux";

}  // namespace talvira::identity
