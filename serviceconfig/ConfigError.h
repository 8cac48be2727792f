#pragma once

#include <stdexcept>

// A configuration or subscription file the service cannot use. For a fault at a place in the
// configuration, the file, the line and the setting in Japanese, then the details as the reader
// or toml++ gives them: "設定ファイル FILE の 3 行目 (max_items) に誤りがあります。詳細:
// 3:13: what"; else "FILE: what".
class ConfigError : public std::runtime_error {
public:
    using runtime_error::runtime_error;
};
