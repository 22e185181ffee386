# The Debian package, built from a build folder with `cpack -G DEB`
# (scripts/package.sh builds and checks it). Its content is what the
# install rules put under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
    "${TARNIX_MAINTAINER_NAME} <${TARNIX_MAINTAINER_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "delete a local user account and its files")
# The synopsis line comes from the summary above; this is the extended part.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarnix removes one local user account: its lines in /etc/passwd and
/etc/shadow, its subordinate id ranges in /etc/subuid and /etc/subgid, its
name in every member list of /etc/group and /etc/gshadow and, under fixed
rules, its private group. With -r it also removes the mail spool and the
home directory (a btrfs subvolume is deleted as one).
.
Every file is changed under the lock-file protocol shared with the other
account tools and written back atomically, with a backup copy. The outcome
goes to standard error, the system log, the Linux audit subsystem and the
exit status; the nscd and sssd caches are flushed afterwards. It can work
on another system tree through --root or --prefix.")
include(CPack)
