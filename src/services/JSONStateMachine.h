// One walk of a parsed JSON document through a stack of JSON::State objects
// into a record.
#pragma once

#include "services/JSONState.h"

#include <rapidjson/fwd.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace plenkor {
namespace JSON {

// The walk itself; the record type's machine supplies the root state.
class StateMachineBase {
 public:
  virtual ~StateMachineBase();

  // Walks the document depth-first, members in document order: null is
  // ignored; a value reaches the top state (with no state on the stack the
  // walk fails, so a scalar root fails); an object or array start pushes the
  // root state first, afterwards the child its parent makes; an end pops the
  // top state and then asks it. A number arrives as the first of Int, Uint,
  // Int64 and Uint64 that holds it, else as Double. True when every state
  // accepted its events. Nesting deeper than kMaxDepth fails the walk, so
  // hostile input cannot exhaust the stack.
  bool accept(const rapidjson::Value& document);

  static constexpr size_t kMaxDepth = 256;

 protected:
  virtual std::unique_ptr<State> makeRootState() = 0;

 private:
  bool walk(const rapidjson::Value& value, size_t depth);
  bool walkChildren(const rapidjson::Value& value, size_t depth);

  std::vector<std::unique_ptr<State>> mStack;
};

// The machine for records of type T, whose root state is Root (made from a T*).
template <typename T, typename Root>
class StateMachine : public StateMachineBase {
 public:
  explicit StateMachine(T* target) : mTarget(target) {}

 protected:
  std::unique_ptr<State> makeRootState() override { return std::make_unique<Root>(mTarget); }

 private:
  T* mTarget;
};

}  // namespace JSON
}  // namespace plenkor
