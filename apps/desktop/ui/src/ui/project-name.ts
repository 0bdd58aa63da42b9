// What the window calls the open project.
import type { ProjectSummary } from '../bridge/types';

/** The last component of a path split at "/" and "\"; the path itself when it has none. */
function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

/**
 * The name of the project's folder. A local copy lives in a folder named after its project id,
 * so it takes the name of the shared folder it was copied from.
 */
export function projectName(project: Pick<ProjectSummary, 'datasetRoot' | 'remoteRoot'>): string {
  return lastPathComponent(project.remoteRoot || project.datasetRoot);
}
