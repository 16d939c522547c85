#!/usr/bin/env bash
# Builds the installable plugin folder and its zip from a finished build:
#   tools/package.sh BUILD_DIR [OUT_DIR]
# OUT_DIR defaults to dist/ at the top of the repository. The result is
#   OUT_DIR/quarnix-datasource/   plugin.json, the stripped executable with the
#                                 host's platform suffix, lib/ (the shared libraries
#                                 it needs beyond the C library), module.js and
#                                 module.js.map (the editors the host shows, built
#                                 from src/ into BUILD_DIR/frontend/), img/,
#                                 README.md, CHANGELOG.md
#   OUT_DIR/quarnix-datasource-VERSION.zip
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: tools/package.sh BUILD_DIR [OUT_DIR]}
out=${2:-$root/dist}
case $build in /*) ;; *) build=$root/$build ;; esac
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The plugin's identity comes from where the build set it: the top
# CMakeLists.txt, as recorded in this build's CMake cache.
cache_value() {  # cache_value NAME: a value from the build's CMake cache
  local v
  v=$(sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null | head -1)
  if [ -z "$v" ]; then
    echo "package: $1 is not set in $build/CMakeCache.txt; configure and build first (make build)" >&2
    exit 1
  fi
  echo "$v"
}
plugin_id=$(cache_value QUARNIX_PLUGIN_ID)
version=$(cache_value QUARNIX_PLUGIN_VERSION)
build_ms=$(cache_value QUARNIX_BUILD_TIME_MS)
updated=$(date -u -d "@$((build_ms / 1000))" +%Y-%m-%d)
# The executable's name, as the build makes it and plugin.json names it.
executable=gpx_$plugin_id
# The host appends its platform suffix to the executable named in plugin.json.
suffix=_linux_amd64

if ! grep -qxF "## $version" "$root/tools/package/CHANGELOG.md"; then
  echo "package: tools/package/CHANGELOG.md has no section \"## $version\"" >&2
  exit 1
fi

binary=$(find "$build" -type f -name "$executable" -perm -u+x -not -path '*/CMakeFiles/*' | head -1)
if [ -z "$binary" ]; then
  echo "package: $executable not found under $build; build it first (make build)" >&2
  exit 1
fi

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
packaged=$folder/$executable$suffix
strip -o "$packaged" "$binary"
chmod 0755 "$packaged"

# The host machine need not have this build's libraries (gRPC, protobuf,
# curl, simdjson and theirs): they travel in lib/, found through the
# executable's RPATH. An RPATH rather than a RUNPATH, so that it also serves
# the libraries' own dependencies. Only the C library's family is left to
# the host.
mkdir -p "$folder/lib"
is_system_library() {
  case $1 in
    linux-vdso.so.* | ld-linux*.so.* | libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | \
      libresolv.so.* | libutil.so.*) return 0 ;;
  esac
  return 1
}
while read -r name path; do
  is_system_library "$name" && continue
  install -m 0644 "$path" "$folder/lib/$name"
done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
patchelf --force-rpath --set-rpath '$ORIGIN/lib' "$packaged"

# Every library must now come from lib/ or be a system one.
while read -r name path; do
  is_system_library "$name" && continue
  if [ "$path" != "$folder/lib/$name" ]; then
    echo "package: $name resolves to $path, not to the bundled copy" >&2
    exit 1
  fi
done < <(env -u LD_LIBRARY_PATH ldd "$packaged" | awk '$2 == "=>" {print $1, $3}')
install -m 0644 "$module_dir/module.js" "$module_dir/module.js.map" "$folder/"
install -m 0644 "$root/tools/package/img/logo.svg" "$folder/img/logo.svg"
substitute README.md > "$folder/README.md"
chmod 0644 "$folder/README.md"
install -m 0644 "$root/tools/package/CHANGELOG.md" "$folder/"

(cd "$out" && zip -q -r -X "$zip_file" "$plugin_id")

echo "package: $folder"
echo "package: $zip_file"
