// Shared-state base: all objects of one class are views of one state.
#pragma once

namespace qvBorg {

// Every object of a class derived from cBorg<Derived, State> works on the same
// State: the first construction in the process creates it, every later one
// attaches to it. The key is the concrete class, so two derived classes never
// share. Derived constructors run on every construction and must leave the
// shared state alone once it exists (check a flag in State when needed).
//
//   struct PathsState { bool already_inited = false; ... };
//   class qvPaths : public qvBorg::cBorg<qvPaths, PathsState> { ... };
template <class Derived, class State>
class cBorg {
  protected:
    cBorg() : state_(&shared_state()) {}

    State& borg_state() const { return *state_; }

    // The one state of Derived. Deliberately never destroyed: objects with
    // static storage may still use it while the process exits.
    static State& shared_state() {
        static State* state = new State();
        return *state;
    }

  private:
    State* state_;
};

}  // namespace qvBorg
