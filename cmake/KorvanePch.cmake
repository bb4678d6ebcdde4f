# Precompiled headers for every C++ target of the tree, applied once from the
# top-level CMakeLists after all folders are added, so that the folders'
# own CMakeLists need nothing.
#
# Each target gets the standard library headers most files use, and Qt's
# and GoogleTest's where it sees those through its links. GCC takes a
# precompiled header only when it was built with the same options (the
# sanitizers, -fPIC against -fPIE, macros Qt's headers test), and CMake
# passes -Winvalid-pch, so a mismatch fails a -Werror build instead of
# slowing it. Targets are therefore grouped by what their header would
# hold and by those options; each group's header is compiled once, in a
# small object library of its own, and the group's targets reuse it.
#
# KORVANE_PCH=OFF builds without them, which shows an include a file lacks.

set(KORVANE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <random>
  <set> <sstream> <string> <thread> <unordered_map> <utility> <vector>)
set(KORVANE_PCH_QT_CORE
  <QtCore/QByteArray> <QtCore/QCoreApplication> <QtCore/QDateTime> <QtCore/QDir>
  <QtCore/QFile> <QtCore/QFileInfo> <QtCore/QHash> <QtCore/QList> <QtCore/QLocale>
  <QtCore/QObject> <QtCore/QPointer> <QtCore/QProcess> <QtCore/QSettings> <QtCore/QString>
  <QtCore/QStringList> <QtCore/QTemporaryDir> <QtCore/QThread> <QtCore/QTimer> <QtCore/QUrl>
  <QtCore/QVariant> <QtCore/QVariantMap>)
set(KORVANE_PCH_QT_WIDGETS
  <QtGui/QColor> <QtGui/QFont> <QtGui/QIcon> <QtGui/QImage> <QtGui/QMouseEvent>
  <QtGui/QPainter> <QtGui/QPainterPath> <QtGui/QPixmap> <QtGui/QAction>
  <QtWidgets/QApplication> <QtWidgets/QComboBox> <QtWidgets/QHBoxLayout> <QtWidgets/QLabel>
  <QtWidgets/QLineEdit> <QtWidgets/QMenu> <QtWidgets/QMessageBox> <QtWidgets/QProgressBar>
  <QtWidgets/QPushButton> <QtWidgets/QTableView> <QtWidgets/QTextEdit>
  <QtWidgets/QVBoxLayout> <QtWidgets/QWidget>)
set(KORVANE_PCH_GTEST <gtest/gtest.h>)
set(KORVANE_PCH_GMOCK <gmock/gmock.h>)

# What a target sees through its links, as words in ${out}: qtcore,
# qtwidgets, gtest, gmock, and nokeywords for QT_NO_KEYWORDS. Its own
# links and definitions count whole; a linked target's only through its
# interface, and not through $<LINK_ONLY:...>, which carries no headers.
function(_korvane_pch_traits target own out)
  if(NOT own)
    get_property(known GLOBAL PROPERTY _KORVANE_PCH_TRAITS_${target} SET)
    if(known)
      get_property(traits GLOBAL PROPERTY _KORVANE_PCH_TRAITS_${target})
      set(${out} ${traits} PARENT_SCOPE)
      return()
    endif()
    # A cycle of static libraries ends here.
    set_property(GLOBAL PROPERTY _KORVANE_PCH_TRAITS_${target} "")
  endif()
  set(traits)
  if(target MATCHES "^Qt6::(Widgets|OpenGLWidgets)$")
    list(APPEND traits qtcore qtwidgets)
  elseif(target MATCHES "^Qt6::")
    list(APPEND traits qtcore)
  elseif(target MATCHES "^GTest::(gmock|gmock_main)$")
    list(APPEND traits gtest gmock)
  elseif(target MATCHES "^GTest::")
    list(APPEND traits gtest)
  elseif(TARGET ${target})
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      if(own)
        get_target_property(links ${target} LINK_LIBRARIES)
        get_target_property(defs ${target} COMPILE_DEFINITIONS)
      else()
        get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
        set(defs)
      endif()
      get_target_property(idefs ${target} INTERFACE_COMPILE_DEFINITIONS)
      if("QT_NO_KEYWORDS" IN_LIST defs OR "QT_NO_KEYWORDS" IN_LIST idefs)
        list(APPEND traits nokeywords)
      endif()
      if(links)
        foreach(link ${links})
          if(link MATCHES "^\\$<LINK_ONLY:")
            continue()
          endif()
          _korvane_pch_traits(${link} FALSE link_traits)
          list(APPEND traits ${link_traits})
        endforeach()
      endif()
    endif()
  endif()
  list(REMOVE_DUPLICATES traits)
  list(SORT traits)
  if(NOT own)
    set_property(GLOBAL PROPERTY _KORVANE_PCH_TRAITS_${target} "${traits}")
  endif()
  set(${out} ${traits} PARENT_SCOPE)
endfunction()

# Every target defined in ${dir} and the folders below it.
function(_korvane_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _korvane_pch_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every C++ target below ${dir} its group's precompiled header.
function(korvane_precompile_headers dir)
  # The folders found these for themselves; the headers' owners live here.
  find_package(Qt6 REQUIRED COMPONENTS Core Widgets)
  _korvane_pch_targets(${dir} targets)
  set(groups)
  set(empty ${CMAKE_BINARY_DIR}/korvane_pch/empty.cpp)
  file(WRITE ${empty} "// The translation unit a precompiled header is built with.\n")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    # Only targets with C++ sources of their own.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    _korvane_pch_traits(${target} TRUE traits)
    # -fPIE for programs, -fPIC for libraries: a header serves one kind.
    if(type STREQUAL "EXECUTABLE")
      set(kind pie)
    else()
      set(kind pic)
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT options)
      set(options)
    endif()
    string(MAKE_C_IDENTIFIER "${kind}_${traits}_${options}" key)
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      list(LENGTH groups index)
      set(owner korvane_pch_${index})
      set(owner_${key} ${owner})
      add_library(${owner} OBJECT EXCLUDE_FROM_ALL ${empty})
      if(kind STREQUAL "pie")
        # As a program's sources are compiled.
        set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${owner} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      endif()
      if(options)
        target_compile_options(${owner} PRIVATE ${options})
      endif()
      set(headers ${KORVANE_PCH_STD})
      if("qtcore" IN_LIST traits)
        target_link_libraries(${owner} PRIVATE Qt6::Core)
        list(APPEND headers ${KORVANE_PCH_QT_CORE})
      endif()
      if("qtwidgets" IN_LIST traits)
        target_link_libraries(${owner} PRIVATE Qt6::Widgets)
        list(APPEND headers ${KORVANE_PCH_QT_WIDGETS})
      endif()
      if("gtest" IN_LIST traits)
        target_link_libraries(${owner} PRIVATE GTest::gtest)
        list(APPEND headers ${KORVANE_PCH_GTEST})
      endif()
      if("gmock" IN_LIST traits)
        target_link_libraries(${owner} PRIVATE GTest::gmock)
        list(APPEND headers ${KORVANE_PCH_GMOCK})
      endif()
      if("nokeywords" IN_LIST traits)
        target_compile_definitions(${owner} PRIVATE QT_NO_KEYWORDS)
      endif()
      list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
      list(TRANSFORM headers APPEND ">")
      target_precompile_headers(${owner} PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner_${key}})
  endforeach()
endfunction()
