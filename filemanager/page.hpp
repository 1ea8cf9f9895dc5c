#pragma once
// The listing page: two fixed templates held in the program and the placeholder filler. Values
// go in unchanged (the caller escapes them) and are never searched for placeholders.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace filemanager::page {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Replaces each "{{NAME}}" named by a pair with its value, left to right in one pass; an unknown
// "{{" is copied and the scan resumes two characters later.
std::string fill(std::string_view tmpl, const Pairs& pairs);

// The page, with CRLF line ends: placeholders LOGO, TITLE_PATH, NOTICE, ROWS and FORM.
const std::string& page_template();
// The creation form, with CRLF line ends: placeholders ACTION and OPTIONS.
const std::string& form_template();
// The logo as a data URL.
std::string_view logo();

}  // namespace filemanager::page
