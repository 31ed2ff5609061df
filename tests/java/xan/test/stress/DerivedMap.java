// SPDX-License-Identifier: Apache-2.0
package xan.test.stress;

import java.util.HashMap;

/** A HashMap by inheritance only, so that a map walk takes the path for subclasses. */
public class DerivedMap extends HashMap<Object, Object> {}
