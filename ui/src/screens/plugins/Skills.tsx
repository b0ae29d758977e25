// The "스킬" part of the plug-in screen: the skills on offer, the versions
// installed per client, and their installation. The offer and what is
// installed are readings; an install reads what is installed again.
import { Button, ErrorLine, StatusLine } from "../../components";
import { invalidate, readCommand, useChange, useCoreQuery } from "../../ipc/query";
import { navigate } from "../../state/nav";
import {
  SKILL_CLIENTS,
  clientLabel,
  installBlocked,
  installedVersion,
  offeredSkills,
  skillAction,
  type InstalledSkill,
  type RemoteSkill,
  type SigningKeyStatus,
  type SkillInstallResult,
} from "./skills";

export const skillKeys = {
  /** What the plug-in screen reads again each time it is shown. */
  shown: ["plugins", "skills"] as const,
  manifest: ["plugins", "skills", "manifest"] as const,
  installed: ["plugins", "skills", "installed"] as const,
  /** A build setting: read once. */
  signingKey: ["plugins", "signing-key"] as const,
  install: (skillId: string) => ["plugins", "skill-install", skillId] as const,
};

function SkillOffer({
  skill,
  installed,
  blocked,
}: {
  skill: RemoteSkill;
  installed: InstalledSkill[];
  /** Why no install can succeed; the buttons stay off then. */
  blocked: boolean;
}) {
  const key = skillKeys.install(skill.skillId);
  // One install of a skill at a time; its package comes with the account's sign-in.
  const install = useChange({
    item: key,
    run: (client: string, core) => core.invoke<SkillInstallResult>("skill_install", { skillId: skill.skillId, client }),
    // Installed or not, what is installed is read again, after the change.
    invalidates: () => [skillKeys.installed],
    refusalInvalidates: () => [skillKeys.installed],
  });
  const busyFor = install.isPending ? (install.variables ?? "") : "";
  const result = install.isSuccess ? install.data : undefined;
  const run = (client: string) => install.mutate(client);
  const targets = SKILL_CLIENTS.filter((c) => skill.targetClients.includes(c));
  return (
    <li class="skill-offer">
      <div class="skill-offer-head">
        <strong>{skill.skillId}</strong>
        <span class="plugin-version">{skill.skillVersion}</span>
        <span class="meta">{skill.targetClients.map(clientLabel).join(", ")}</span>
      </div>
      <div class="row skill-offer-actions">
        {targets.map((client) => {
          const action = skillAction(skill, client, installed);
          const have = installedVersion(installed, skill.skillId, client);
          if (!action)
            return (
              <span key={client} class="badge badge-on">
                {clientLabel(client)} {have} 설치됨
              </span>
            );
          return (
            <Button
              key={client}
              small
              variant={action === "업데이트" ? "primary" : "secondary"}
              aria-label={`${skill.skillId} ${clientLabel(client)} ${action === "업데이트" ? "업데이트" : "설치"}`}
              busy={busyFor === client}
              disabled={blocked || (install.isPending && busyFor !== client)}
              onClick={() => run(client)}
            >
              {action === "업데이트" ? `${clientLabel(client)} 업데이트` : action}
            </Button>
          );
        })}
      </div>
      {install.isPending ? <StatusLine text={`${clientLabel(busyFor)}에 설치하는 중…`} /> : null}
      {result ? (
        <StatusLine text={`${clientLabel(result.client)}에 ${result.skillVersion} 설치됨: ${result.installedPath}`} />
      ) : null}
      <ErrorLine failure={install} />
    </li>
  );
}

export function SkillsPart() {
  const manifest = useCoreQuery({ queryKey: skillKeys.manifest, queryFn: readCommand<unknown>("skills_remote_manifest") });
  const status = useCoreQuery({ queryKey: skillKeys.installed, queryFn: readCommand<InstalledSkill[]>("skills_installed_status") });
  const key = useCoreQuery({
    queryKey: skillKeys.signingKey,
    queryFn: readCommand<SigningKeyStatus>("skills_signing_key_status"),
    staleTime: Infinity,
  });
  const blocked = installBlocked(key.data);

  const installed = status.data ?? [];
  const offered = offeredSkills(manifest.data);
  const manifestError = manifest.isError;
  return (
    <section class="card stack" aria-labelledby="skills-title">
      <div class="toolbar">
        <h2 id="skills-title" class="grow">
          스킬
        </h2>
        <Button
          variant="secondary"
          busy={manifest.isFetching || status.isFetching}
          onClick={() => void invalidate(skillKeys.manifest, skillKeys.installed)}
        >
          새로 고침
        </Button>
      </div>
      <div class="skills-grid">
        <div class="stack" aria-labelledby="skills-offer-title">
          <h3 id="skills-offer-title">배포 중인 스킬</h3>
          {blocked ? (
            <div class="stack skills-blocked">
              <ErrorLine text={blocked} />
              <p class="meta">이 빌드에서는 스킬을 설치할 수 없습니다.</p>
            </div>
          ) : null}
          {manifest.isFetching && manifest.data === undefined ? <StatusLine text="스킬 목록을 불러오는 중…" /> : null}
          {manifestError ? (
            <div class="stack">
              <ErrorLine failure={manifest} />
              {(manifest.error ?? "").includes("로그인") ? (
                <Button small variant="secondary" onClick={() => navigate("account")}>
                  로그인 화면으로
                </Button>
              ) : null}
            </div>
          ) : manifest.data !== undefined ? (
            offered.length ? (
              <ul class="skill-offers" aria-label="배포 중인 스킬">
                {offered.map((s, i) => (
                  <SkillOffer
                    key={`${s.skillId}-${i}`}
                    skill={s}
                    installed={installed}
                    blocked={!!blocked}
                  />
                ))}
              </ul>
            ) : (
              <p class="meta">배포 중인 스킬이 없습니다.</p>
            )
          ) : null}
        </div>
        <div class="stack" aria-labelledby="skills-installed-title">
          <h3 id="skills-installed-title">설치된 스킬</h3>
          <ErrorLine failure={status} />
          {SKILL_CLIENTS.map((client) => {
            const mine = installed.filter((s) => s.client === client);
            return (
              <div key={client} class="skill-client">
                <strong>{clientLabel(client)}</strong>
                {mine.length ? (
                  <ul class="plugin-versions" aria-label={`${clientLabel(client)} 스킬`}>
                    {mine.map((s, i) => (
                      <li key={`${s.skillId}-${i}`}>
                        <span>{s.skillId}</span>
                        <span class="plugin-version">{s.skillVersion}</span>
                      </li>
                    ))}
                  </ul>
                ) : (
                  <span class="meta">설치된 스킬 없음</span>
                )}
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}
