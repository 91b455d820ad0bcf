# Build steps the scripts share; sourced (twin.sh, test.sh). Needs the checkout's top as the
# current folder.

# A build folder configured earlier with another generator cannot be switched in place: its cache
# and CMake's own files go (the objects would be rebuilt anyway).
regen_for_ninja() {
  local dir=$1
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    echo "$dir: was configured with another generator; configuring it again for Ninja"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/.configured"
  fi
}

# configure_once DIR CMAKE-ARGS...: configures DIR with Ninja, only when it was not configured yet
# or with other arguments (or another CMake). Once configured, the build step itself configures
# again when a CMakeLists.txt changed, so that this step has nothing to add then.
configure_once() {
  local dir=$1
  shift
  local key
  key=$(printf '%s\n' "$(cmake --version | head -n 1)" "$@")
  regen_for_ninja "$dir"
  if [ -f "$dir/build.ninja" ] && [ -f "$dir/.configured" ] && [ "$(cat "$dir/.configured")" = "$key" ]; then
    return 0
  fi
  rm -f "$dir/.configured"
  cmake -S . -B "$dir" -G Ninja "$@" || return
  printf '%s\n' "$key" > "$dir/.configured"
}
