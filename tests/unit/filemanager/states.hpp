#pragma once
// Settings for tests: normal mode and safe mode (a canonical root present) over ".".

#include <memory>

#include "filemanager/state.hpp"

namespace tw_test {

inline std::shared_ptr<filemanager::FilemanagerState> normal_state() {
  filemanager::StateOptions o;
  o.root = ".";
  return filemanager::make_state(std::move(o));
}

inline std::shared_ptr<filemanager::FilemanagerState> safe_state() {
  filemanager::StateOptions o;
  o.root = ".";
  o.canonical_root = std::filesystem::path("/");
  o.password = jsval::Value("s3cret");
  return filemanager::make_state(std::move(o));
}

}  // namespace tw_test
