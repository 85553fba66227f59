// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// A failure of dictation, shown to the user by its description.
struct DictationError {
    QString domain;
    int code = 0;
    QString description;

    friend bool operator==(const DictationError&, const DictationError&) = default;
};
