// SPDX-License-Identifier: Apache-2.0
package xan.test.topython;

import java.util.HashMap;

/** A HashMap subclass that overrides nothing: it behaves as a HashMap but is not one by class. */
public class SubclassedMap extends HashMap<Object, Object> {}
