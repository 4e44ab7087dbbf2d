#include "core/Broker.h"

#include "core/Connection.h"
#include "core/EventSignal.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>

namespace plenkor {

// A node of the name tree: keys are name segments; the value is the signal of
// the name that ends here, or none.
struct Broker::Node : boost::property_tree::basic_ptree<std::string, std::shared_ptr<EventSignal>> {
};

namespace {

using Tree = boost::property_tree::basic_ptree<std::string, std::shared_ptr<EventSignal>>;

const std::string kWildcard = "*";

std::vector<std::string> splitName(const std::string& name) {
  std::vector<std::string> segments;
  boost::algorithm::split(segments, name, boost::algorithm::is_any_of("."));
  return segments;
}

// Process-wide state, allocated once and never destroyed so that threads still
// running during static destruction find valid locks.
struct ProcessWide {
  Mutex callbacksMutex;  // taken before instanceMutex when both are held
  std::vector<std::function<void()>> callbacks PLENKOR_GUARDED_BY(callbacksMutex);
  Mutex instanceMutex;
  std::shared_ptr<Broker> instance PLENKOR_GUARDED_BY(instanceMutex);
};

ProcessWide& processWide() {
  static auto* state = new ProcessWide();
  return *state;
}

const Tree* findChild(const Tree& node, const std::string& key) {
  auto found = node.find(key);
  return found == node.not_found() ? nullptr : &found->second;
}

}  // namespace

Broker::Broker() : mRoot(std::make_unique<Node>()) {}

// Destroying the tree destroys its signals, which disconnects every
// subscription still attached; dropping those later touches nothing.
Broker::~Broker() = default;

void Broker::initialize() {
  std::shared_ptr<Broker> fresh(new Broker());
  std::shared_ptr<Broker> previous;
  std::vector<std::function<void()>> callbacks;
  ProcessWide& state = processWide();
  {
    MutexLock callbacksLock(state.callbacksMutex);
    {
      MutexLock instanceLock(state.instanceMutex);
      previous.swap(state.instance);
      state.instance = fresh;
    }
    callbacks = state.callbacks;
  }
  previous.reset();
  fresh.reset();
  for (const auto& callback : callbacks) callback();
}

std::shared_ptr<Broker> Broker::instance() {
  ProcessWide& state = processWide();
  MutexLock lock(state.instanceMutex);
  return state.instance;
}

void Broker::shutdown() {
  std::shared_ptr<Broker> broker = instance();
  if (!broker) return;
  MutexLock lock(broker->mMutex);
  ProcessWide& state = processWide();
  MutexLock instanceLock(state.instanceMutex);
  if (state.instance == broker) state.instance.reset();
}

void Broker::whenInitialized(std::function<void()> callback) {
  bool brokerExists = false;
  ProcessWide& state = processWide();
  {
    MutexLock callbacksLock(state.callbacksMutex);
    state.callbacks.push_back(callback);
    brokerExists = instance() != nullptr;
  }
  if (brokerExists) callback();
}

std::shared_ptr<Connection> Broker::subscribe(const std::string& name, const Handler& handler,
                                              Dispatcher::PoolType pool) {
  std::shared_ptr<Broker> broker = instance();
  if (!broker) return nullptr;
  const std::vector<std::string> segments = splitName(name);

  // Held across the connect, so that no other thread's removeIfUnsubscribed
  // drops the name's signal between its lookup and the connect.
  MutexLock lock(broker->mMutex);
  Tree* node = broker->mRoot.get();
  for (const std::string& segment : segments) {
    auto found = node->find(segment);
    node = found == node->not_found() ? &node->push_back(Tree::value_type(segment, Tree()))->second
                                      : &found->second;
  }
  std::shared_ptr<Connection> connection;
  std::exception_ptr failure;
  try {
    if (!node->data()) node->data() = std::make_shared<EventSignal>();
    connection = Connection::create(name, *node->data(), handler, pool, broker->weak_from_this());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A Connection that failed to be made does not call back into the Broker
    // (that would take this lock again), so the name is tidied up here, out
    // of the handler, where the lock analysis follows it.
    broker->removeIfUnsubscribedLocked(segments);
    std::rethrow_exception(failure);
  }
  return connection;
}

void Broker::publish(const std::string& name, const AnyArgs& values) {
  std::shared_ptr<Broker> broker = instance();
  if (!broker) return;
  const std::vector<std::string> segments = splitName(name);

  SignalList signals;
  {
    MutexLock lock(broker->mMutex);
    collectSignals(*broker->mRoot, segments, 0, signals);
  }
  // Each relay only copies the values and posts; the collected references keep
  // a signal alive even if its last subscription goes meanwhile.
  for (const auto& signal : signals) (*signal)(values);
}

void Broker::collectSignals(const Node& root, const std::vector<std::string>& segments,
                            std::size_t position, SignalList& list) {
  // The walk itself runs over plain tree nodes.
  struct Walk {
    const std::vector<std::string>& segments;
    SignalList& list;

    void append(const Tree* node) const {
      if (node != nullptr && node->data()) list.push_back(node->data());
    }

    void visit(const Tree& node, std::size_t position) const {
      const std::string& key = segments[position];
      const bool isWildcard = key == kWildcard;
      if (position + 1 == segments.size()) {
        append(findChild(node, key));
        if (!isWildcard) append(findChild(node, kWildcard));
        return;
      }
      if (node.empty()) return;
      if (const Tree* wildcard = findChild(node, kWildcard)) {
        // A "*" that ends a subscribed name takes the rest of the published one.
        if (wildcard->empty()) {
          append(wildcard);
        } else {
          visit(*wildcard, position + 1);
        }
      }
      if (!isWildcard) {
        if (const Tree* exact = findChild(node, key)) visit(*exact, position + 1);
      }
    }
  };
  if (position < segments.size()) Walk{segments, list}.visit(root, position);
}

void Broker::removeIfUnsubscribed(const std::string& name) {
  const std::vector<std::string> segments = splitName(name);
  MutexLock lock(mMutex);
  removeIfUnsubscribedLocked(segments);
}

void Broker::removeIfUnsubscribedLocked(const std::vector<std::string>& segments) {
  std::vector<Tree*> path{mRoot.get()};
  for (const std::string& segment : segments) {
    auto found = path.back()->find(segment);
    if (found == path.back()->not_found()) return;
    path.push_back(&found->second);
  }
  Tree* node = path.back();
  if (!node->data() || node->data()->num_slots() != 0) return;
  node->data().reset();

  // Remove the node, then every ancestor below the root that is left empty.
  for (std::size_t depth = segments.size(); depth > 0; --depth) {
    Tree* current = path[depth];
    if (!current->empty() || current->data()) break;
    Tree* parent = path[depth - 1];
    parent->erase(parent->to_iterator(parent->find(segments[depth - 1])));
  }
}

}  // namespace plenkor
