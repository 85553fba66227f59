// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <compare>
#include <memory>
#include <optional>
#include <variant>

class AccessibleElement;

// A selected range in UTF-16 code units of the element's value.
struct TextRange {
    qint64 location = 0;
    qint64 length = 0;

    auto operator<=>(const TextRange&) const = default;
};

// The value of an attribute: a string, a range, a number or another element.
using AccessibleValue = std::variant<QString, TextRange, double, std::shared_ptr<AccessibleElement>>;

// Attribute names understood by the elements.
namespace AccessibleAttribute {
inline constexpr const char* kFocusedUIElement = "AXFocusedUIElement";
inline constexpr const char* kSelectedText = "AXSelectedText";
inline constexpr const char* kValue = "AXValue";
inline constexpr const char* kSelectedTextRange = "AXSelectedTextRange";
// The element's subrole; kSecureTextField marks a field whose text is hidden (a password):
// nothing of it may be read, copied or sent.
inline constexpr const char* kSubrole = "AXSubrole";
inline constexpr const char* kSecureTextField = "AXSecureTextField";
} // namespace AccessibleAttribute

// One node of the accessibility tree (or the system-wide element).
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;

    // The attribute's value, or nullopt when it cannot be read (an error, no value, an
    // unknown attribute, a time-out).
    virtual std::optional<AccessibleValue> attribute(const QString& name) = 0;
};

// The desktop's accessibility service. Main thread only.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // True when other applications' text can be read (on Linux: the accessibility bus is
    // enabled).
    virtual bool isTrusted() = 0;
    // Asks for trust; with `prompt` it also grants it where the desktop lets us (turning
    // the accessibility bus on). Returns isTrusted() afterwards.
    virtual bool requestTrust(bool prompt) = 0;
    // Turns accessibility on and opens the desktop's accessibility settings, when it has
    // such a panel.
    virtual void openSettings() = 0;
    // The system-wide element; its kFocusedUIElement is the focused element.
    virtual std::shared_ptr<AccessibleElement> systemWide() = 0;
};
