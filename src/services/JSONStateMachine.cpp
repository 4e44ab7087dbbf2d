/*
 * Replays an already parsed JSON tree as events to a stack of states. walk gives a scalar to the
 * state on top and passes objects and arrays to walkChildren, which pushes a state, recurses into
 * the children and pops the state again. The first refusal unwinds the whole recursion, and accept
 * then drops the states still on the stack.
 */
#include "services/JSONStateMachine.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <utility>

namespace plenkor {
namespace JSON {

std::string doubleText(double value) {
  char text[64];
  // Seventeen significant digits read back as the same double, so 0.1 becomes 0.10000000000000001.
  std::snprintf(text, sizeof(text), "%.*g", 17, value);
  return text;
}

State::~State() = default;

bool State::Key(const char*, rapidjson::SizeType, bool) { return true; }
bool State::String(const char*, rapidjson::SizeType, bool) { return true; }
bool State::Bool(bool) { return true; }
bool State::Int(int) { return true; }
bool State::Uint(unsigned) { return true; }
bool State::Int64(int64_t) { return true; }
bool State::Uint64(uint64_t) { return true; }
bool State::Double(double) { return true; }
std::unique_ptr<State> State::StartObject() { return std::make_unique<State>(); }
std::unique_ptr<State> State::StartArray() { return std::make_unique<State>(); }
bool State::EndObject(rapidjson::SizeType) { return true; }
bool State::EndArray(rapidjson::SizeType) { return true; }

StateMachineBase::~StateMachineBase() = default;

bool StateMachineBase::accept(const rapidjson::Value& document) {
  // The root state is made only while the stack is empty; a state left by a walk that threw would
  // be taken for the parent.
  mStack.clear();
  const bool accepted = walk(document, 0);
  mStack.clear();
  return accepted;
}

bool StateMachineBase::walk(const rapidjson::Value& value, size_t depth) {
  // Tested before the stack, so a null document is accepted without a root state being made.
  if (value.IsNull()) return true;
  if (value.IsObject() || value.IsArray()) return walkChildren(value, depth);
  if (mStack.empty()) return false;
  State& top = *mStack.back();
  if (value.IsBool()) return top.Bool(value.GetBool());
  if (value.IsString()) return top.String(value.GetString(), value.GetStringLength(), false);
  if (value.IsDouble()) return top.Double(value.GetDouble());
  if (value.IsInt()) return top.Int(value.GetInt());
  if (value.IsUint()) return top.Uint(value.GetUint());
  if (value.IsInt64()) return top.Int64(value.GetInt64());
  return top.Uint64(value.GetUint64());
}

bool StateMachineBase::walkChildren(const rapidjson::Value& value, size_t depth) {
  // The root has depth 0, so 256 nested containers pass and the 257th fails.
  if (depth >= kMaxDepth) return false;
  const bool isObject = value.IsObject();
  std::unique_ptr<State> child;
  if (mStack.empty()) {
    child = makeRootState();
  } else {
    child = isObject ? mStack.back()->StartObject() : mStack.back()->StartArray();
  }
  if (!child) return false;
  mStack.push_back(std::move(child));

  if (isObject) {
    for (const auto& member : value.GetObject()) {
      if (!mStack.back()->Key(member.name.GetString(), member.name.GetStringLength(), false)) {
        return false;
      }
      if (!walk(member.value, depth + 1)) return false;
    }
  } else {
    for (const auto& element : value.GetArray()) {
      if (!walk(element, depth + 1)) return false;
    }
  }

  // Keeps the state alive for its end event although the stack no longer owns it.
  const std::unique_ptr<State> ended = std::move(mStack.back());
  mStack.pop_back();
  return isObject ? ended->EndObject(value.MemberCount()) : ended->EndArray(value.Size());
}

}  // namespace JSON
}  // namespace plenkor
