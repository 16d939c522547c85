#!/usr/bin/env bash
# Builds the installable plugin folder and its zip from finished builds:
#   tools/package.sh BUILD_DIR [OUT_DIR [PLATFORM_BUILD_DIR...]]
# BUILD_DIR is the build of this machine (it also gives the browser module);
# each PLATFORM_BUILD_DIR is a build for another architecture (make arm64).
# OUT_DIR defaults to dist/ at the top of the repository. The result is
#   OUT_DIR/quarnix-datasource/   plugin.json; for each platform of the
#                                 builds, the executable the host starts
#                                 (gpx_quarnix-datasource_linux_amd64, ..._arm64:
#                                 the static launcher of tools/launcher) and
#                                 lib/linux_amd64/ (or ..._arm64/): the plugin
#                                 itself, every library it needs down to the C
#                                 library, and the C library's dynamic loader;
#                                 module.js and module.js.map (the editors the
#                                 host shows, built from src/ into
#                                 BUILD_DIR/frontend/), img/, README.md,
#                                 CHANGELOG.md
#   OUT_DIR/quarnix-datasource-VERSION.zip
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tools/package.sh BUILD_DIR [OUT_DIR [PLATFORM_BUILD_DIR...]]"
build=${1:?$usage}
out=${2:-$root/dist}
absolute() {  # absolute DIR: DIR, taken from the top of the repository when relative
  case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac
}
build=$(absolute "$build")
platform_builds=("$build")
for extra in "${@:3}"; do platform_builds+=("$(absolute "$extra")"); done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The plugin's identity comes from where the build set it: the top
# CMakeLists.txt, as recorded in this build's CMake cache.
cache_entry() {  # cache_entry BUILD NAME: a value from that build's CMake cache, maybe empty
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -1
}
cache_value() {  # cache_value BUILD NAME: the same, which must be set
  local v
  v=$(cache_entry "$1" "$2")
  if [ -z "$v" ]; then
    echo "package: $2 is not set in $1/CMakeCache.txt; configure and build first (make build)" >&2
    exit 1
  fi
  echo "$v"
}
plugin_id=$(cache_value "$build" QUARNIX_PLUGIN_ID)
version=$(cache_value "$build" QUARNIX_PLUGIN_VERSION)
build_ms=$(cache_value "$build" QUARNIX_BUILD_TIME_MS)
updated=$(date -u -d "@$((build_ms / 1000))" +%Y-%m-%d)
# The executable's name, as the build makes it and plugin.json names it. The
# host appends its platform suffix (_linux_amd64, _linux_arm64) to it.
executable=gpx_$plugin_id

if ! grep -qxF "## $version" "$root/tools/package/CHANGELOG.md"; then
  echo "package: tools/package/CHANGELOG.md has no section \"## $version\"" >&2
  exit 1
fi

built_file() {  # built_file BUILD ENTRY: the executable that BUILD made, where its cache ENTRY says
  local file
  file=$(cache_value "$1" "$2")
  if [ ! -f "$file" ] || [ ! -x "$file" ]; then
    echo "package: $file not found; build it first (make build)" >&2
    exit 1
  fi
  echo "$file"
}

module_dir=$build/frontend
for file in module.js module.js.map; do
  if [ ! -f "$module_dir/$file" ]; then
    echo "package: $file not found under $module_dir; build it first (make build)" >&2
    exit 1
  fi
done

folder=$out/$plugin_id
zip_file=$out/$plugin_id-$version.zip
rm -rf "$folder" "$zip_file"
mkdir -p "$folder/img"

# plugin.json and README.md name the ID and version as @PLUGIN_ID@ and @VERSION@.
substitute() {  # substitute FILE: FILE of tools/package/ with the build's values filled in
  sed -e "s/@PLUGIN_ID@/$plugin_id/g" -e "s/@VERSION@/$version/g" -e "s/@UPDATED@/$updated/g" "$root/tools/package/$1"
}
substitute plugin.json > "$folder/plugin.json"
python3 -m json.tool "$folder/plugin.json" > /dev/null

# Each platform's executable is the launcher, which starts the plugin in
# lib/<platform>/ through the C library's dynamic loader there, with the
# libraries there: the package needs nothing from the system but the kernel.
# Libraries are found the way the linker found them, in the build's library
# folders (under its sysroot for another architecture), and copied under the
# names the executables ask for.
add_platform() {  # add_platform BUILD
  local b=$1 processor platform multiarch sysroot strip_tool
  for name in QUARNIX_PLUGIN_ID QUARNIX_PLUGIN_VERSION QUARNIX_BUILD_TIME_MS; do
    if [ "$(cache_value "$b" $name)" != "$(cache_value "$build" $name)" ]; then
      echo "package: $b was configured with another $name than $build" >&2
      exit 1
    fi
  done
  processor=$(cache_value "$b" QUARNIX_TARGET_PROCESSOR)
  case $processor in
    x86_64) platform=linux_amd64 ;;
    aarch64) platform=linux_arm64 ;;
    *) echo "package: no platform for processor $processor ($b)" >&2; exit 1 ;;
  esac
  if [ -e "$folder/lib/$platform" ]; then
    echo "package: two builds for $platform" >&2
    exit 1
  fi
  multiarch=$(cache_value "$b" QUARNIX_TARGET_MULTIARCH)
  sysroot=$(cache_entry "$b" QUARNIX_TARGET_SYSROOT)
  strip_tool=$(cache_value "$b" CMAKE_STRIP)
  local search=("$sysroot/lib/$multiarch" "$sysroot/usr/lib/$multiarch")
  local libs=$folder/lib/$platform
  mkdir -p "$libs"

  local plugin launcher loader
  plugin=$(built_file "$b" QUARNIX_PLUGIN_FILE)
  launcher=$(built_file "$b" QUARNIX_LAUNCHER_FILE)
  "$strip_tool" -o "$libs/$executable" "$plugin"
  patchelf --remove-rpath "$libs/$executable"
  "$strip_tool" -o "$folder/${executable}_$platform" "$launcher"
  chmod 0755 "$libs/$executable" "$folder/${executable}_$platform"

  # The loader the plugin was linked for; the launcher must name the same.
  loader=$(readelf -l "$plugin" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  loader=${loader##*/}
  if [ -z "$loader" ] || ! grep -qF "$loader" "$launcher"; then
    echo "package: the launcher of $b does not start the plugin's loader ${loader:-(none)}" >&2
    exit 1
  fi

  # The loader, and every library named as needed by the plugin or by a
  # library already taken, down to the C library.
  local pending=() file name
  take() {  # take NAME: copies the library NAME into lib/<platform>/ and queues it
    local dir found=
    for dir in "${search[@]}"; do
      if [ -e "$dir/$1" ]; then found=$(readlink -f "$dir/$1"); break; fi
    done
    if [ -z "$found" ] || [[ $found != "$sysroot"/* ]]; then
      echo "package: $1, needed by ${file##*/}, is in none of ${search[*]}" >&2
      exit 1
    fi
    install -m 0644 "$found" "$libs/$1"
    pending+=("$libs/$1")
  }
  file=$plugin
  take "$loader"
  pending+=("$libs/$executable")
  while ((${#pending[@]})); do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    for name in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      [ -e "$libs/$name" ] || take "$name"
    done
  done
  chmod 0755 "$libs/$loader"
  echo "package: $platform from $b"
}
for b in "${platform_builds[@]}"; do add_platform "$b"; done

install -m 0644 "$module_dir/module.js" "$module_dir/module.js.map" "$folder/"
install -m 0644 "$root/tools/package/img/logo.svg" "$folder/img/logo.svg"
substitute README.md > "$folder/README.md"
chmod 0644 "$folder/README.md"
install -m 0644 "$root/tools/package/CHANGELOG.md" "$folder/"

(cd "$out" && zip -q -r -X "$zip_file" "$plugin_id")

echo "package: $folder"
echo "package: $zip_file"
