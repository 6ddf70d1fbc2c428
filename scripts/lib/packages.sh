# Debian packages the build and the tests need, and a helper that installs them.
# libmosquitto-dev: the MQTT client of orvo bridge.
# help2man: the tool's man page, made from its help texts.
# libcpp-httplib-dev: the HTTP server of orvo serve.
ORVO_BUILD_PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libusb-1.0-0-dev
                     libcli11-dev nlohmann-json3-dev libmosquitto-dev help2man libcpp-httplib-dev)
# scripts/demo: only what the orvo tool needs (no tests, no examples).
ORVO_DEMO_PACKAGES=(cmake g++ make pkg-config libusb-1.0-0-dev libcli11-dev nlohmann-json3-dev libmosquitto-dev
                    libcpp-httplib-dev)
# scripts/fresh-machine-check: a new Debian root, made with the machine's apt sources.
ORVO_FRESH_ROOT_PACKAGES=(mmdebstrap git mount)
# The man page, made from the tool's help texts (in the build packages too).
ORVO_MAN_PACKAGES=(help2man)
# mosquitto: the broker that the bridge tests and the bridge benchmark start; openssl
# makes the TLS test's certificates.
ORVO_MQTT_PACKAGES=(mosquitto openssl)
# scripts/consumer-test: a static link with libusb-1.0.a also links libudev.
ORVO_CONSUMER_PACKAGES=("${ORVO_BUILD_PACKAGES[@]}" "${ORVO_MAN_PACKAGES[@]}" libudev-dev)
# orvo serve's page draws with Debian's Chart.js; its browser tests run Debian's Chromium
# headless through Selenium, on the simulated devices and through mosquitto.
ORVO_SERVE_PACKAGES=(libjs-chart.js chromium chromium-driver python3-selenium "${ORVO_MQTT_PACKAGES[@]}")
ORVO_TEST_PACKAGES=("${ORVO_BUILD_PACKAGES[@]}" umockdev libumockdev-dev "${ORVO_MQTT_PACKAGES[@]}"
                    "${ORVO_MAN_PACKAGES[@]}" libudev-dev "${ORVO_SERVE_PACKAGES[@]}")
ORVO_DOC_PACKAGES=(doxygen)
# The Python package's venv install without a package index, and its tests; mypy checks
# its types (--strict).
ORVO_PYTHON_PACKAGES=(python3-venv python3-setuptools python3-wheel python3-pytest mypy)
# docs/clock/plot: the README's picture of a device clock's offset and drift.
ORVO_PLOT_PACKAGES=(gnuplot-nox)
ORVO_BENCH_PACKAGES=("${ORVO_BUILD_PACKAGES[@]}" libbenchmark-dev umockdev libumockdev-dev "${ORVO_MQTT_PACKAGES[@]}")
# bench/enumeration-instructions: callgrind counts the later pass's instructions (the
# package also ships callgrind.h, which the path bench's counting mode includes).
ORVO_BENCH_PACKAGES+=(valgrind)
# The .NET binding: Mono's compiler and runtime, NUnit 2.6 and its console runner.
ORVO_DOTNET_PACKAGES=(mono-devel libnunit-cil-dev nunit-console binutils)
# scripts/fuzz: clang with libFuzzer and the sanitizer runtimes, and the symbolizer.
ORVO_FUZZ_PACKAGES=(cmake make clang-14 libclang-rt-14-dev llvm-14)
# The Windows cross build and Wine to run its tests. GoogleTest's sources come with
# libgtest-dev (a build package). The -posix compiler: the -win32 one has no std::thread.
ORVO_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine)
# scripts/package: the Debian packages (debhelper, dh-python; lintian checks them), the
# Python wheel (Debian's build front end), the NuGet package (Mono's compiler; zip) and
# the Windows zip (the cross compiler).
# build-essential: dpkg-buildpackage checks for it before every build.
ORVO_PACKAGE_PACKAGES=("${ORVO_BUILD_PACKAGES[@]}" build-essential git dpkg-dev debhelper dh-python lintian python3
                       python3-build python3-installer python3-setuptools python3-wheel mono-devel binutils
                       zip g++-mingw-w64-x86-64-posix)
# scripts/package-test, by stage: a new Debian 12 root for the .debs, a venv for the
# wheel, NuGet and Mono for the nupkg, Wine for the zip.
ORVO_PACKAGE_TEST_DEB_PACKAGES=(mmdebstrap mount)
ORVO_PACKAGE_TEST_WHEEL_PACKAGES=(python3 python3-venv python3-pytest)
ORVO_PACKAGE_TEST_NUGET_PACKAGES=(nuget mono-devel)
ORVO_PACKAGE_TEST_ZIP_PACKAGES=(unzip wine64 wine)

orvo_require_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    [[ " ${missing[*]} " == *" $pkg "* ]] && continue  # named twice
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    # apt's own output goes to a file, shown only when it fails: one line per install.
    echo "=== installing ${#missing[@]} Debian packages with apt-get: ${missing[*]}"
    local log status=0
    log=$(mktemp "${TMPDIR:-/tmp}/orvo-apt.XXXXXX")
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"; } >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      echo "apt-get failed (exit $status); its last lines:" >&2
      tail -n 30 "$log" >&2
      rm -f "$log"
      exit 1
    fi
    rm -f "$log"
  else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# How many compile (and test) jobs: ORVO_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else all cores.
orvo_jobs() {
  echo "${ORVO_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
}
