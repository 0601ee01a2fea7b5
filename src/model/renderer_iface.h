#pragma once
// Whatever shows the scene; told after every change that may alter the picture.
namespace neskws {

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void mark_dirty() = 0;
};

// The do-nothing renderer given to parsers when no desktop window exists.
class _NullRenderer final : public Renderer {
 public:
  void mark_dirty() override {}
};

}  // namespace neskws
