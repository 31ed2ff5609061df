// SPDX-License-Identifier: Apache-2.0
package tovi.xan.python;

/** What to do when libxanpy.so does not load: the JDK's error says only that it did not. */
final class LibraryHint {
    private LibraryHint() {}

    /**
     * The error to throw instead of {@code e}, from {@code System.loadLibrary("xanpy")}: its
     * message says which property or folder to set; {@code e} is its cause.
     */
    static UnsatisfiedLinkError explained(UnsatisfiedLinkError e) {
        String jdk = String.valueOf(e.getMessage());
        String hint;
        if (jdk.startsWith("no xanpy in")) {
            hint = "libxanpy.so is in none of the folders of java.library.path ("
                    + System.getProperty("java.library.path") + "). Start java with"
                    + " -Djava.library.path=<the folder holding libxanpy.so>: a build's lib"
                    + " folder (build/lib), or an install prefix's (e.g. /usr/local/lib). The"
                    + " xanpy .deb puts it in /usr/lib/<multiarch> (e.g."
                    + " /usr/lib/x86_64-linux-gnu), where java looks without the option.";
        } else {
            hint = "libxanpy.so was found but did not load. It needs the libpython of the"
                    + " CPython it was built with, at the place it was built with (or that"
                    + " CPython's lib folder on LD_LIBRARY_PATH), and a JDK of the same"
                    + " architecture.";
        }
        UnsatisfiedLinkError explained = new UnsatisfiedLinkError(hint + " (" + jdk + ")");
        explained.initCause(e);
        return explained;
    }
}
