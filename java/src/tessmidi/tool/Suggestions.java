package tessmidi.tool;

import java.util.ArrayList;
import java.util.Collection;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;

/** The names closest to one that matched none, for a "did you mean ..." after a mistyped name. */
final class Suggestions {
    private static final int MOST_SHOWN = 3;

    private Suggestions() {}

    /**
     * Up to three of {@code names} that {@code typed} may have meant, the closest first. They are
     * the names that differ only in case, spaces or a few letters (about one in three), and those
     * that hold it or that it holds ("Sequencer" for "Sequencer:out").
     */
    static List<String> closest(String typed, Collection<String> names) {
        String wanted = fold(typed);
        List<String> unique = new ArrayList<>(new LinkedHashSet<>(names));
        List<String> found = new ArrayList<>();
        List<Integer> distances = new ArrayList<>();
        for (String name : unique) {
            String candidate = fold(name);
            if (candidate.isEmpty() || wanted.isEmpty()) continue;
            int distance = distance(wanted, candidate);
            int allowed = Math.max(1, Math.min(wanted.length(), candidate.length()) / 3);
            boolean holds = candidate.contains(wanted) || wanted.contains(candidate);
            if (distance > allowed && !(holds && Math.min(wanted.length(), candidate.length()) >= 3)) continue;
            int rank = holds ? Math.min(distance, allowed) : distance;
            int at = 0;
            while (at < distances.size() && distances.get(at) <= rank) at++;
            found.add(at, name);
            distances.add(at, rank);
        }
        return found.subList(0, Math.min(MOST_SHOWN, found.size()));
    }

    /** The text {@code "; did you mean "A", "B" or "C"?"}, or nothing when no name is close. */
    static String didYouMean(String typed, Collection<String> names) {
        List<String> close = closest(typed, names);
        if (close.isEmpty()) return "";
        StringBuilder text = new StringBuilder("; did you mean ");
        for (int i = 0; i < close.size(); i++) {
            if (i > 0) text.append(i == close.size() - 1 ? " or " : ", ");
            text.append('"').append(close.get(i)).append('"');
        }
        return text.append('?').toString();
    }

    /** Case and the kind of space do not count, but a space is still a character. */
    private static String fold(String name) {
        return name.toLowerCase(Locale.ROOT).replaceAll("[\\s_-]+", " ").trim();
    }

    /**
     * The fewest letters put in, taken out, changed or swapped with their neighbour ("lsit" is one
     * from "list"), each letter changed once at most.
     */
    static int distance(String a, String b) {
        int[][] d = new int[a.length() + 1][b.length() + 1];
        for (int i = 0; i <= a.length(); i++) d[i][0] = i;
        for (int j = 0; j <= b.length(); j++) d[0][j] = j;
        for (int i = 1; i <= a.length(); i++) {
            for (int j = 1; j <= b.length(); j++) {
                int change = a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1;
                d[i][j] = Math.min(Math.min(d[i][j - 1] + 1, d[i - 1][j] + 1), d[i - 1][j - 1] + change);
                if (i > 1 && j > 1 && a.charAt(i - 1) == b.charAt(j - 2) && a.charAt(i - 2) == b.charAt(j - 1)) {
                    d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.length()][b.length()];
    }
}
